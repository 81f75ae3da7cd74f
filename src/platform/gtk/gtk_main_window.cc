// The main window's platform side: navigation and new-window policy,
// downloads with a Save As dialog, close and resize events, frame and theme,
// the session cookie, history and opening addresses outside.
#include "platform/gtk/gtk_platform_impl.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
// Xlib's macro of that name would hide the platform's Status type.
#undef Status

namespace vorq::platform::gtk {

void GtkPlatform::connect_main_window_handlers(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkPlatform::on_decide_policy), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkPlatform::on_delete_event), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkPlatform::on_configure_event), this);
}

std::optional<NativeWindow> GtkPlatform::find_by_widget(GtkWidget* window) const {
  for (const auto& [label, w] : windows_) {
    if (w.window == window) return w;
  }
  return std::nullopt;
}

gboolean GtkPlatform::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  auto label = self->labels_.find(view);
  if (label == self->labels_.end()) return FALSE;
  auto w = self->find(label->second);
  if (!w) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto handlers = w->handlers;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (!handlers->new_window) return FALSE;
    handlers->new_window(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // WebKit asks here for sub-frame navigations too and does not say which
  // frame navigates: main-frame navigations are judged in the web process
  // before their request is made (gtk_navigation_guard.cc), and on the main
  // frame's load events (guard_main_frame_load).
  return FALSE;
}

bool GtkPlatform::guard_main_frame_load(WebKitWebView* view, WebKitLoadEvent event, const NativeWindow& w) {
  // The main frame's own address: load events are the main frame's only.
  // Judged against what the frame loads now, never against a navigation
  // some other frame asked for.
  const char* uri = webkit_web_view_get_uri(view);
  std::string target = uri ? uri : "";
  auto handlers = w.handlers;
  auto& shown = shown_allowed_[view];
  if (target.empty() || target == shown || !handlers->navigation || handlers->navigation(target)) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      shown = target;
      retried_address_.erase(view);
    }
    return true;
  }
  webkit_web_view_stop_loading(view);
  // A document already in place is replaced by the last one allowed.
  if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(view, shown.empty() ? "about:blank" : shown.c_str());
  return false;
}

gboolean GtkPlatform::on_delete_event(GtkWidget* window, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  auto w = self->find_by_widget(window);
  if (!w || !w->handlers->window_event) return FALSE;
  auto handlers = w->handlers;
  return handlers->window_event(WindowEvent::close_requested) ? TRUE : FALSE;
}

gboolean GtkPlatform::on_configure_event(GtkWidget* window, GdkEventConfigure* event, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  for (auto& [label, w] : self->windows_) {
    if (w.window != window) continue;
    const bool resized = w.width != event->width || w.height != event->height;
    const bool moved = w.x != event->x || w.y != event->y;
    w.width = event->width;
    w.height = event->height;
    w.x = event->x;
    w.y = event->y;
    auto handlers = w.handlers;
    if (!handlers->window_event) return FALSE;
    if (resized) handlers->window_event(WindowEvent::resized);
    if (moved) handlers->window_event(WindowEvent::moved);
    return FALSE;
  }
  return FALSE;
}

void GtkPlatform::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto label = view ? self->labels_.find(view) : self->labels_.end();
  if (label == self->labels_.end()) return;
  auto w = self->find(label->second);
  if (!w || !w->handlers->download) return;
  // The handler travels with the download, held by the connection: the
  // window may be gone by the time the server's answer names the file.
  using Handler = std::function<DownloadDecision(const DownloadRequest&)>;
  g_signal_connect_data(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer handler) -> gboolean {
        const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(d));
        DownloadDecision decision =
            (*static_cast<Handler*>(handler))(DownloadRequest{uri ? uri : "", suggested ? suggested : ""});
        if (!decision.allow) {
          webkit_download_cancel(d);
          return TRUE;
        }
        if (decision.destination.empty()) return FALSE;
        // The user already agreed to replace an existing file.
        webkit_download_set_allow_overwrite(d, TRUE);
        webkit_download_set_destination(d, decision.destination.c_str());
        return TRUE;
      }),
      new Handler(w->handlers->download), [](gpointer handler, GClosure*) { delete static_cast<Handler*>(handler); },
      GConnectFlags(0));
}

Status GtkPlatform::set_decorations(std::string_view label, bool on) {
  return with(label, [on](NativeWindow& w) {
    GtkWindow* gw = GTK_WINDOW(w.window);
    gtk_window_set_decorated(gw, on);
    // GTK does nothing when asked for the setting it already has, while the
    // window manager may have framed the window all the same: the hint is
    // written anew, which the window manager reads again. (Turning the frame
    // on and off instead would let the window manager shrink a window that
    // fills the screen while its frame is on.)
    GdkWindow* gdk = gtk_widget_get_realized(w.window) ? gtk_widget_get_window(w.window) : nullptr;
    if (!on && gdk) gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(0));
  });
}

Status GtkPlatform::set_theme(std::string_view label, bool dark) {
  // The theme shows in the frame the window manager draws for the window.
  return with(label, [dark](NativeWindow& w) {
    gtk_widget_realize(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(dark ? "dark" : "light"));
  });
}

Status GtkPlatform::set_window_rect(std::string_view label, const Rect& r) {
  return with(label, [&r](NativeWindow& w) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), r.x / scale, r.y / scale);
    // A window the user cannot resize is held at its web view's size request.
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window)))
      gtk_widget_set_size_request(GTK_WIDGET(w.view), std::max(1, r.width / scale), std::max(1, r.height / scale));
    gtk_window_resize(GTK_WINDOW(w.window), std::max(1, r.width / scale), std::max(1, r.height / scale));
  });
}

Result<Rect> GtkPlatform::work_area(std::string_view label) const {
  auto w = find(label);
  if (!w) return fail("The window " + std::string(label) + " does not exist.");
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) return fail("The window's monitor is not known.");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

void GtkPlatform::set_cookie(std::string_view webview, const Cookie& c, std::function<void(Status)> done) {
  auto w = find(webview);
  if (!w) {
    post([done = std::move(done), text = "The window " + std::string(webview) + " does not exist."] { done(fail(text)); });
    return;
  }
  g_autoptr(SoupCookie) cookie =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), static_cast<int>(c.max_age));
  soup_cookie_set_http_only(cookie, c.http_only);
  soup_cookie_set_secure(cookie, c.secure);
  SoupSameSitePolicy policy = SOUP_SAME_SITE_POLICY_NONE;
  if (c.same_site == SameSite::strict) policy = SOUP_SAME_SITE_POLICY_STRICT;
  if (c.same_site == SameSite::lax) policy = SOUP_SAME_SITE_POLICY_LAX;
  if (c.same_site != SameSite::unset) soup_cookie_set_same_site_policy(cookie, policy);
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(w->view));
  auto* pending = new std::function<void(Status)>(std::move(done));
  webkit_cookie_manager_add_cookie(
      manager, cookie, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Status)>> finish(static_cast<std::function<void(Status)>*>(data));
        g_autoptr(GError) error = nullptr;
        if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
          (*finish)({});
        } else {
          (*finish)(fail(error ? error->message : "the cookie was not stored"));
        }
      },
      pending);
}

Status GtkPlatform::reset_navigation_history(const NativeWindow& w) {
  // WebKitGTK offers no call that drops history entries. The main view is
  // created without a first page, so after its first load there are none;
  // anything else is reported rather than faked.
  if (webkit_web_view_can_go_back(w.view) || webkit_web_view_can_go_forward(w.view))
    return fail("This web view cannot drop its history.");
  return {};
}

Result<std::optional<std::string>> GtkPlatform::run_save_dialog(std::string_view owner, const SaveDialog& d) {
  auto w = find(owner);
  if (!w) return fail("The window " + std::string(owner) + " does not exist.");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.c_str(), GTK_WINDOW(w->window), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  if (!dialog) return fail("The Save As dialog could not be created.");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!d.folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.folder.c_str());
  if (!d.file_name.empty()) gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(chooser);
    if (!path) {
      gtk_widget_destroy(dialog);
      return fail("The chosen file has no local path.");
    }
    chosen = path;
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

std::optional<std::string> GtkPlatform::downloads_folder() const {
  const char* home = g_get_home_dir();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Unset, or set to the home folder itself (the user-dirs file's way of
  // turning a folder off, and what some GLib versions answer when it is
  // unset): the files would land among the home folder's own, its dot-files
  // included. The usual Downloads inside the home folder stands in.
  if (dir && g_path_is_absolute(dir)) {
    auto clean = [](std::filesystem::path p) {
      p = p.lexically_normal();
      return p.has_filename() || p == p.root_path() ? p : p.parent_path();
    };
    std::error_code ec;
    bool is_home = home && (clean(dir) == clean(home) || std::filesystem::equivalent(dir, home, ec));
    if (!is_home) return std::string(dir);
  }
  if (!home || !g_path_is_absolute(home)) return std::nullopt;
  g_autofree gchar* fallback = g_build_filename(home, "Downloads", nullptr);
  return std::string(fallback);
}

std::optional<std::string> GtkPlatform::home_folder() const {
  const char* home = g_get_home_dir();
  if (!home || !g_path_is_absolute(home)) return std::nullopt;
  return std::string(home);
}

void GtkPlatform::open_uri(const std::string& uri) {
  // No launch context: nothing here needs the display, so any thread may call.
  (void)g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

}  // namespace vorq::platform::gtk
