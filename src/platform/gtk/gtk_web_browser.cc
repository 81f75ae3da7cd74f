// The shell's side of the in-app browser: the helper process that holds the
// browser's web view (gtk_web_helper.cc), the X11 socket that shows it over a
// window's own web view, and the messages between the two.
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/gtk_web_wire.h"
#include "platform/private_folder.h"

#include <gtk/gtkx.h>
#include <sys/socket.h>
// Xlib's macro of that name would hide the platform's Status type.
#undef Status

namespace vorq::platform::gtk {

struct GtkPlatform::ChildBrowser {
  std::string label;
  // The GtkSocket in the parent's overlay, borrowed: the overlay holds it.
  // Its "destroy" handler and forget_child() set it to null as it goes.
  GtkWidget* socket = nullptr;
  GPid pid = 0;
  int fd = -1;
  guint watch = 0;
  wire::Reader reader;
  std::shared_ptr<ChildWebViewHandlers> handlers;
  // What the helper reported last.
  std::string url;
  NavigationState navigation;
  // Its page process ended and no load has started since.
  bool ended = false;
};

namespace {

std::string app_folder(const char* base, const AppContext* context) {
  g_autofree gchar* path = g_build_filename(base, context->config.identifier.c_str(), nullptr);
  return std::string(path);
}

void place(GtkWidget* socket, const Rect& r) {
  gtk_widget_set_margin_start(socket, std::max(0, r.x));
  gtk_widget_set_margin_top(socket, std::max(0, r.y));
  gtk_widget_set_size_request(socket, std::max(1, r.width), std::max(1, r.height));
}

// The profile holds the browser's cookies: closed to other users at every
// start, as an earlier version may have left it open.
Status make_profile_folders(const ChildWebView& spec) {
  for (const std::string& dir : {spec.data_dir, spec.cache_dir}) {
    if (auto ok = make_private_folder(dir); !ok) return fail(ok.error());
  }
  return {};
}

// The socket the helper's view joins, over the parent's web view; realized,
// so that it has the window id the helper needs.
GtkWidget* new_socket(GtkWidget* overlay, const Rect& bounds) {
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_halign(socket, GTK_ALIGN_START);
  gtk_widget_set_valign(socket, GTK_ALIGN_START);
  place(socket, bounds);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), socket);
  gtk_widget_show(socket);
  gtk_widget_realize(socket);
  return socket;
}

GStrv helper_environment(std::optional<std::uint16_t> inspector_port) {
  GStrv env = g_get_environ();
  // Only the browser's own port: an inspector address meant for the shell
  // must not reach the helper, nor the helper's the shell.
  env = g_environ_unsetenv(env, "WEBKIT_INSPECTOR_SERVER");
  env = g_environ_unsetenv(env, "WEBKIT_INSPECTOR_HTTP_SERVER");
  // The port speaks the engine's own inspector protocol (length-prefixed
  // binary messages), never HTTP: the engine's HTTP inspector checks neither
  // Host nor Origin, so any web page that finds the port, in this browser or
  // another on the machine, could script these pages and read their cookies.
  // A page can only send HTTP, which this server never answers.
  if (inspector_port) {
    std::string address = "127.0.0.1:" + std::to_string(*inspector_port);
    env = g_environ_setenv(env, "WEBKIT_INSPECTOR_SERVER", address.c_str(), TRUE);
  }
  return env;
}

// Starts this program as the browser's helper, with `channel` as its end of
// the control channel.
Result<GPid> start_helper(int channel, std::optional<std::uint16_t> inspector_port) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  g_auto(GStrv) env = helper_environment(inspector_port);
  const gchar* argv[] = {exe.c_str(), wire::kHelperFlag, nullptr};
  int source_fds[] = {channel};
  int target_fds[] = {wire::kHelperFd};
  GPid pid = 0;
  g_autoptr(GError) error = nullptr;
  gboolean started = !ec && g_spawn_async_with_pipes_and_fds(
                                nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1, -1, -1,
                                source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr, &error);
  if (!started) return fail(error ? error->message : ec ? ec.message() : "the helper could not start");
  return pid;
}

}  // namespace

Result<std::string> GtkPlatform::local_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return fail("The folder for this user's application data is not known.");
  return app_folder(base, context_);
}

Result<std::string> GtkPlatform::local_cache_dir() const {
  const char* base = g_get_user_cache_dir();
  if (!base || !*base) return fail("The folder for this user's caches is not known.");
  return app_folder(base, context_);
}

std::shared_ptr<GtkPlatform::ChildBrowser> GtkPlatform::child(std::string_view label, std::source_location where) const {
  expect_loop_thread(where);
  auto it = children_.find(std::string(label));
  return it == children_.end() ? nullptr : it->second;
}

Status GtkPlatform::add_child_webview(const ChildWebView& spec) {
  if (children_.contains(spec.label)) return fail("a web view labelled " + spec.label + " already exists");
  auto parent = find(spec.parent);
  if (!parent) return fail("The window " + spec.parent + " does not exist.");
  if (auto ok = make_profile_folders(spec); !ok) return ok;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(std::string("no control channel for the browser: ") + g_strerror(errno));
  GtkWidget* socket = new_socket(parent->overlay, spec.bounds);
  Window socket_id = gtk_socket_get_id(GTK_SOCKET(socket));
  auto pid = start_helper(pair[1], spec.inspector_port);
  ::close(pair[1]);
  if (!pid) {
    ::close(pair[0]);
    gtk_widget_destroy(socket);
    return fail(pid.error());
  }

  auto c = std::make_shared<ChildBrowser>();
  c->label = spec.label;
  c->socket = socket;
  c->pid = *pid;
  c->fd = pair[0];
  c->handlers = std::make_shared<ChildWebViewHandlers>(spec.handlers);
  children_[spec.label] = c;
  if (!wire::send(c->fd, {{"op", "start"},
                          {"plug", static_cast<unsigned long>(socket_id)},
                          {"url", spec.url},
                          {"data", spec.data_dir},
                          {"cache", spec.cache_dir}})) {
    forget_child(c);
    return fail("the browser's process did not take its start");
  }
  watch_child(c);
  return {};
}

void GtkPlatform::watch_child(const std::shared_ptr<ChildBrowser>& c) {
  g_autoptr(GIOChannel) channel = g_io_channel_unix_new(c->fd);
  c->watch = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                            &GtkPlatform::on_child_message, this);
  g_child_watch_add(c->pid, [](GPid done, gint, gpointer) { g_spawn_close_pid(done); }, nullptr);

  // The socket goes with its window; the browser then goes with it.
  g_object_set_data_full(G_OBJECT(c->socket), "vorq-child", g_strdup(c->label.c_str()), g_free);
  g_signal_connect(c->socket, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self_ptr) {
                     auto* self = static_cast<GtkPlatform*>(self_ptr);
                     auto c = self->child(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vorq-child")));
                     if (c && c->socket == w) {
                       c->socket = nullptr;
                       self->lose_child(c);
                     }
                   }),
                   this);
  // The helper ended: its plug left. The empty socket goes too.
  g_signal_connect(c->socket, "plug-removed", G_CALLBACK(+[](GtkSocket*, gpointer) -> gboolean { return FALSE; }),
                   nullptr);
}

void GtkPlatform::forget_child(const std::shared_ptr<ChildBrowser>& c) {
  auto it = children_.find(c->label);
  if (it != children_.end() && it->second == c) children_.erase(it);
  if (c->watch) g_source_remove(c->watch);
  c->watch = 0;
  if (c->fd >= 0) {
    (void)wire::send(c->fd, {{"op", "quit"}});
    ::close(c->fd);
    c->fd = -1;
  }
  if (GtkWidget* socket = c->socket) {
    c->socket = nullptr;
    gtk_widget_destroy(socket);
  }
}

void GtkPlatform::lose_child(const std::shared_ptr<ChildBrowser>& c) {
  // Forgotten first: the handler finds the browser gone. Its channel's end
  // and its plug's leaving both come here, whichever is first; the other then
  // finds no browser.
  forget_child(c);
  if (c->handlers->gone) c->handlers->gone();
}

gboolean GtkPlatform::on_child_message(GIOChannel* channel, GIOCondition condition, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  int fd = g_io_channel_unix_get_fd(channel);
  std::shared_ptr<ChildBrowser> c;
  for (const auto& [label, candidate] : self->children_) {
    if (candidate->fd == fd) c = candidate;
  }
  if (!c) return G_SOURCE_REMOVE;
  if (!(condition & G_IO_IN) || !c->reader.read_some(fd)) {
    // The helper ended.
    c->watch = 0;
    self->lose_child(c);
    return G_SOURCE_REMOVE;
  }
  try {
    while (c->fd >= 0) {
      auto m = c->reader.next();
      if (!m) break;
      self->child_message(c, *m);
    }
  } catch (const std::exception& e) {
    // Nothing may unwind into GTK; a browser that cannot be served goes.
    std::fprintf(stderr, "in-app browser: %s\n", e.what());
    self->lose_child(c);
  }
  return c->fd >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GtkPlatform::child_message(const std::shared_ptr<ChildBrowser>& c, const json& m) {
  auto handlers = c->handlers;
  std::string ev = wire::get<std::string>(m, "ev", "");
  auto id = wire::get<long long>(m, "id", 0);
  std::string url = wire::get<std::string>(m, "url", "");
  if (ev == "policy") {
    bool allow = !handlers->navigation || handlers->navigation(url);
    (void)wire::send(c->fd, {{"op", "policy"}, {"id", id}, {"allow", allow}});
  } else if (ev == "state") {
    // A web view whose page process ended reports no address: the last one
    // stays, to be loaded again.
    if (!c->ended || !url.empty()) c->url = url;
    c->navigation = {wire::get<bool>(m, "back", false), wire::get<bool>(m, "forward", false)};
  } else if (ev == "load") {
    if (!wire::get<bool>(m, "finished", false)) c->ended = false;
    c->url = url;
    if (handlers->page_load) handlers->page_load(PageLoad{c->label, url, wire::get<bool>(m, "finished", false)});
  } else if (ev == "ended") {
    c->ended = true;
    if (!url.empty()) c->url = url;
    if (handlers->process_ended) handlers->process_ended(c->url);
  } else if (ev == "title") {
    if (handlers->title_changed) handlers->title_changed(wire::get<std::string>(m, "title", ""));
  } else if (ev == "popup") {
    auto request = wire::popup_request(m);
    bool allow = request && handlers->new_window && handlers->new_window(*request);
    if (c->fd >= 0) (void)wire::send(c->fd, {{"op", "popup"}, {"id", id}, {"allow", allow}});
  } else if (ev == "download") {
    std::string proposed = wire::get<std::string>(m, "proposed", "");
    // Without a handler, or without a place from it, the download is
    // cancelled: the helper never chooses a place of its own.
    DownloadDecision d = handlers->download ? handlers->download(DownloadRequest{url, proposed})
                                            : DownloadDecision{false, {}};
    (void)wire::send(c->fd, {{"op", "download"}, {"id", id}, {"allow", d.allow}, {"destination", d.destination}});
  }
}

bool GtkPlatform::child_webview_exists(std::string_view label) const { return child(label) != nullptr; }

bool GtkPlatform::child_has_focus(GtkWidget* window) const {
  // The browser's page has the keyboard while its socket is the window's
  // focus: the socket sends it every key the window gets.
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (!focus) return false;
  for (const auto& [label, c] : children_) {
    if (c->socket == focus) return true;
  }
  return false;
}

Status GtkPlatform::set_child_bounds(std::string_view label, const Rect& bounds) {
  auto c = child(label);
  if (!c || !c->socket) return fail("The web view " + std::string(label) + " does not exist.");
  place(c->socket, bounds);
  return {};
}

Status GtkPlatform::show_child(std::string_view label) {
  auto c = child(label);
  if (!c || !c->socket) return fail("The web view " + std::string(label) + " does not exist.");
  gtk_widget_show(c->socket);
  // The helper's view learns it is on screen again (page visibility).
  (void)wire::send(c->fd, {{"op", "visible"}, {"on", true}});
  return {};
}

Status GtkPlatform::hide_child(std::string_view label) {
  auto c = child(label);
  if (!c || !c->socket) return fail("The web view " + std::string(label) + " does not exist.");
  gtk_widget_hide(c->socket);
  // A hidden socket leaves the embedded view mapped: the page would go on
  // believing it is seen.
  (void)wire::send(c->fd, {{"op", "visible"}, {"on", false}});
  return {};
}

Status GtkPlatform::close_child(std::string_view label) {
  auto c = child(label);
  if (!c) return fail("The web view " + std::string(label) + " does not exist.");
  forget_child(c);
  return {};
}

namespace {
Status send_to(int fd, std::string_view label, const json& message) {
  if (fd < 0 || !wire::send(fd, message)) return fail("The web view " + std::string(label) + " does not answer.");
  return {};
}
}  // namespace

Status GtkPlatform::child_navigate(std::string_view label, std::string_view url) {
  auto c = child(label);
  if (!c) return fail("The web view " + std::string(label) + " does not exist.");
  return send_to(c->fd, label, {{"op", "navigate"}, {"url", std::string(url)}});
}

Status GtkPlatform::child_reload(std::string_view label) {
  auto c = child(label);
  if (!c) return fail("The web view " + std::string(label) + " does not exist.");
  // The engine may have forgotten the page of a process that ended.
  if (c->ended && !c->url.empty()) return send_to(c->fd, label, {{"op", "navigate"}, {"url", c->url}});
  return send_to(c->fd, label, {{"op", "reload"}});
}

Status GtkPlatform::child_evaluate(std::string_view label, std::string_view script) {
  auto c = child(label);
  if (!c) return fail("The web view " + std::string(label) + " does not exist.");
  return send_to(c->fd, label, {{"op", "eval"}, {"script", std::string(script)}});
}

Result<std::string> GtkPlatform::child_url(std::string_view label) const {
  auto c = child(label);
  if (!c) return fail("The web view " + std::string(label) + " does not exist.");
  return c->url;
}

Result<NavigationState> GtkPlatform::child_navigation_state(std::string_view label) const {
  auto c = child(label);
  if (!c) return fail("The web view " + std::string(label) + " does not exist.");
  return c->navigation;
}

}  // namespace vorq::platform::gtk
