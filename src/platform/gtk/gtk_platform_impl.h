// The GTK/WebKit platform's own record, shared by the files of platform/gtk
// that implement its areas (windows, page calls, cookies, ...). Nothing outside
// platform/gtk includes this.
#pragma once

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "platform/autostart.h"
#include "platform/gtk/gtk_loop_tasks.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_session_end.h"
#include "platform/private_folder.h"
#include "platform/single_instance.h"
#include "platform/url.h"

namespace vorq::platform::gtk {


inline constexpr const char* kScheme = "vorq";
inline constexpr const char* kAppHost = "app";
// Shown where a transparent window cannot be see-through (no compositor):
// close to the splash card, so its corners don't paint black.
inline constexpr GdkRGBA kOpaqueFallback{0.067, 0.078, 0.094, 1.0};

struct NativeWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Holds the web view, and over it any child web view of the window.
  GtkWidget* overlay = nullptr;
  // Shared so a handler that is running keeps itself alive while its window
  // is forgotten.
  std::shared_ptr<WebViewHandlers> handlers = std::make_shared<WebViewHandlers>();
  int width = -1, height = -1;  // last size seen, to tell resizes from moves
  int x = INT_MIN, y = INT_MIN;  // last position seen
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(std::vector<std::string> args) : args_(std::move(args)), loop_thread_(std::this_thread::get_id()) {}

  ~GtkPlatform() override { instance_.reset(); }

  int run() override {
    if (!windows_.empty()) gtk_main();
    return exit_code_.load();
  }

  void quit(int code) override {
    exit_code_ = code;
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void post(std::function<void()> task) override { post_to_loop(std::move(task)); }

  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }

  Status build(const AppContext& context, Hooks hooks) override {
    context_ = &context;
    hooks_ = std::move(hooks);

    // Single instance first: a second start hands over and ends before it
    // touches the display.
    std::error_code ec;
    SecondStart me{args_, std::filesystem::current_path(ec).string()};
    auto found = single_instance_socket_path(context.config.identifier);
    if (!found) return fail(found.error());
    const std::filesystem::path& socket = *found;
    // A running instance that does not take the start is never run beside:
    // this start says so and ends with a failure.
    HandOver handed = hand_over_to_running_instance(socket, me);
    if (handed == HandOver::handed) std::_Exit(0);
    if (handed == HandOver::not_taken) return fail("another instance is running but did not take this start");
    auto server = SingleInstanceServer::listen(socket, [this](SecondStart s) {
      post([this, s = std::move(s)] {
        if (hooks_.second_instance) hooks_.second_instance(s);
      });
    });
    // Another start may have won the socket since; it takes this one over.
    if (!server && hand_over_to_running_instance(socket, me) == HandOver::handed) std::_Exit(0);
    if (!server) return fail(server.error());
    instance_ = std::move(*server);

    if (auto ok = check_webkit_runtime(); !ok) return ok;
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* d = g_getenv("DISPLAY");
      return fail(std::string("cannot open display ") + (d && *d ? d : "(DISPLAY is not set)"));
    }
    start_companion_support();
    set_default_icon();
    watch_display_loss();
    take_quit_signals([this](int signo) {
      if (hooks_.quit_signal)
        hooks_.quit_signal(signo);
      else
        quit(0);
    });

    auto data = workspace_data_manager();
    if (!data) return fail(data.error());
    web_context_ = webkit_web_context_new_with_website_data_manager(*data);
    g_object_unref(*data);
    webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkPlatform::serve_app_page, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (auto ok = install_page_api(); !ok) return ok;

    g_signal_connect(web_context_, "download-started", G_CALLBACK(&GtkPlatform::on_download_started), this);

    for (const auto& w : context.config.windows) {
      WindowSettings s{w, {}, {}};
      if (auto ok = create_window(s); !ok) return ok;
    }
    if (hooks_.setup) hooks_.setup();
    return {};
  }

  const AppContext& context() const override { return *context_; }

  Status create_window(const WindowSettings& s) override {
    const WindowConfig& c = s.window;
    if (windows_.contains(c.label)) return fail("a window labelled " + c.label + " already exists");
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
    gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(win), c.focus);
    // A window that never takes the focus must not take it when shown either,
    // and one kept off the taskbar stays off the pager too.
    if (!c.focus) gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
    if (c.skip_taskbar) gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(c.width), static_cast<int>(c.height));
    if (c.centered) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (c.min_width || c.min_height) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(c.min_width.value_or(0));
      g.min_height = static_cast<int>(c.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }

    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, c.inspector.value_or(true));
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (!s.composited) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!s.user_agent.empty()) webkit_settings_set_user_agent(settings, s.user_agent.c_str());
    auto* content = webkit_user_content_manager_new();
    if (!s.start_script.empty()) {
      auto* script = webkit_user_script_new(s.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    // A related view shares its web process: the warm-up's, when it was
    // started for this window. It takes its web context from that view too;
    // naming the context as well is an error the engine reports.
    WebKitWebView* warm = warm_label_ == c.label ? warm_view_ : nullptr;
    auto* view = warm ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", warm, "settings", settings,
                                                     "user-content-manager", content, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings",
                                                     settings, "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (warm) end_web_process_warm_up();
    if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(c.width), static_cast<int>(c.height));

    if (c.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      if (rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
      } else {
        webkit_web_view_set_background_color(view, &kOpaqueFallback);
      }
    } else if (c.background) {
      GdkRGBA bg{c.background->r / 255.0, c.background->g / 255.0, c.background->b / 255.0, 1.0};
      webkit_web_view_set_background_color(view, &bg);
    }

    connect_page_calls(view);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(win), overlay);
    gtk_widget_show(overlay);
    windows_[c.label] = NativeWindow{win, view, overlay, std::make_shared<WebViewHandlers>(s.handlers)};
    labels_[view] = c.label;
    connect_main_window_handlers(win, view);
    guard_navigations(view);
    watch_scale(win);

    g_object_set_data_full(G_OBJECT(win), "vorq-label", g_strdup(c.label.c_str()), g_free);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<GtkPlatform*>(self)->forget(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vorq-label")));
                     }),
                     this);
    watch_keys(win, c.label);
    keep_inspector_detached(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       static_cast<GtkPlatform*>(self)->load_changed(v, e);
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<GtkPlatform*>(self)->page_process_ended(v, reason);
                     }),
                     this);

    gtk_widget_show(GTK_WIDGET(view));
    if (c.visible) gtk_widget_show(win);
    if (!c.url.empty() && allow_own_load(view, resolve_url(c.url))) webkit_web_view_load_uri(view, resolve_url(c.url).c_str());
    return {};
  }

  // The warm-up of a window's web process: gtk_web_process_warm_up.cc
  void warm_up_web_process(std::string_view label) override;
  void end_web_process_warm_up() override;

  bool window_exists(std::string_view label) const override { return windows_.contains(std::string(label)); }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  Result<WindowInfo> window_info(std::string_view label) const override {
    auto w = find(label);
    if (!w) return fail("The window " + std::string(label) + " does not exist.");
    WindowInfo i;
    GtkWindow* gw = GTK_WINDOW(w->window);
    i.title = gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "";
    i.visible = gtk_widget_get_visible(w->window);
    i.decorated = gtk_window_get_decorated(gw);
    i.resizable = gtk_window_get_resizable(gw);
    i.focused = gtk_window_is_active(gw);
    i.scale = gtk_widget_get_scale_factor(w->window);
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      GdkWindowState st = gdk_window_get_state(gdk);
      i.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
      i.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
      i.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
      i.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      int sc = gdk_window_get_scale_factor(gdk);
      i.outer = {frame.x * sc, frame.y * sc, frame.width * sc, frame.height * sc};
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      i.inner = {x * sc, y * sc, gdk_window_get_width(gdk) * sc, gdk_window_get_height(gdk) * sc};
    }
    return i;
  }

  Status show(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_widget_show(w.window); });
  }
  Status hide(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_widget_hide(w.window); });
  }
  Status close(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }
  Status focus(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  Status minimize(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  Status unminimize(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  Status set_always_on_top(std::string_view label, bool on) override {
    return with(label, [on](NativeWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  Status set_title(std::string_view label, std::string_view title) override {
    std::string t(title);
    return with(label, [&t](NativeWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
  }

  Result<std::string> webview_url(std::string_view webview) const override {
    auto w = find(webview);
    if (!w) return fail("The window " + std::string(webview) + " does not exist.");
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  }

  Status navigate(std::string_view webview, std::string_view url) override {
    std::string u = resolve_url(url);
    return with(webview, [this, &u](NativeWindow& w) {
      if (allow_own_load(w.view, u)) webkit_web_view_load_uri(w.view, u.c_str());
    });
  }

  Status load_html(std::string_view webview, std::string_view html) override {
    std::string text(html);
    return with(webview, [this, &text](NativeWindow& w) {
      // The guard judges this load by its address, about:blank, which a
      // window kept to one origin refuses: the shell's own plain page counts
      // as allowed.
      shown_allowed_[w.view] = "about:blank";
      webkit_web_view_load_html(w.view, text.c_str(), nullptr);
    });
  }

  // Events go to the page API's dispatchEvent in the window's main frame
  // (gtk_page_calls.cc).
  Status emit(std::string_view window, std::string_view event, const json& payload) override;

  std::string app_url(std::string_view path) const override {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(kScheme) + "://" + kAppHost + "/" + std::string(path);
  }

  Status set_autostart(bool enabled) override {
    auto entry = autostart_entry_path(context_->config.identifier);
    if (!enabled) return remove_autostart_entry(entry);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("The start-up entry could not be written (" + ec.message() + ").");
    return write_autostart_entry(entry, context_->config.product_name, exe, {"--hidden"});
  }

  Result<bool> autostart_enabled() const override {
    return autostart_entry_exists(autostart_entry_path(context_->config.identifier));
  }

  // Opening files with the desktop: gtk_open_file.cc
  Status open_with_default_app(const std::string& path) override;

  // ---- Developer tools, keyboard shortcuts and tray (gtk_developer.cc,
  // gtk_keys.cc, gtk_tray.cc) ---------------------------------------------------
  void cookies_for(std::string_view webview, std::string_view url,
                   std::function<void(Result<std::vector<NamedCookie>>)> done) override;
  Status show_inspector(std::string_view webview) override;
  Status close_inspector(std::string_view webview) override;
  std::vector<std::uint64_t> devtools_windows(std::string_view webview, std::string_view title_prefix) override;
  void close_native_window(std::uint64_t id) override;
  Status create_tray(TraySpec spec) override;

  // Web-view and window control: gtk_webview_control.cc
  Status set_zoom(std::string_view webview, double factor) override;
  Result<NavigationState> navigation_state(std::string_view webview) const override;
  Status go_back(std::string_view webview) override;
  Status go_forward(std::string_view webview) override;
  Status reload(std::string_view webview) override;
  Status protocol_call(std::string_view webview, std::string_view method, const json& params,
                       std::function<void()> done) override;
  Status on_history_changed(std::string_view webview, std::function<void()> handler) override;
  Status maximize(std::string_view label) override;
  Status unmaximize(std::string_view label) override;
  Status set_fullscreen(std::string_view label, bool on) override;
  Status set_background(std::string_view label, Rgba color) override;
  std::string webview_version() const override;

  // Page calls from the web process: gtk_page_calls.cc; the standard calls
  // the shell serves itself: gtk_standard_calls.cc
  Status install_page_api();
  void connect_page_calls(WebKitWebView* view);
  bool on_page_call(WebKitWebView* view, WebKitUserMessage* message);
  Result<json> standard_call(const Caller& caller, std::string_view name, const json& args);

 private:
  // Catches a window's keys before its web view sees them (gtk_keys.cc).
  void watch_keys(GtkWidget* window, const std::string& label);
  bool key_pressed(const std::string& label, GdkEventKey* event);
  std::map<std::string, std::set<guint16>> keys_down_;
  // Keeps the inspector of a web view in a window of its own (gtk_developer.cc).
  void keep_inspector_detached(WebKitWebView* view);
  struct Tray;
  std::shared_ptr<Tray> tray_;

  // Main window: frame, cookies, history, downloads, addresses: gtk_main_window.cc
  Status set_decorations(std::string_view label, bool on) override;
  Status set_theme(std::string_view label, bool dark) override;
  Status set_window_rect(std::string_view label, const Rect& rect) override;
  Result<Rect> work_area(std::string_view label) const override;
  void set_cookie(std::string_view webview, const Cookie& cookie, std::function<void(Status)> done) override;
  Result<std::optional<std::string>> run_save_dialog(std::string_view owner, const SaveDialog& dialog) override;
  std::optional<std::string> downloads_folder() const override;
  void open_uri(const std::string& uri) override;

  // In-app browser: a child web view of a window, in a helper process of its
  // own (gtk_web_browser.cc)
  Result<std::string> local_data_dir() const override;
  Result<std::string> local_cache_dir() const override;
  Status add_child_webview(const ChildWebView& spec) override;
  bool child_webview_exists(std::string_view label) const override;
  Status set_child_bounds(std::string_view label, const Rect& bounds) override;
  Status show_child(std::string_view label) override;
  Status hide_child(std::string_view label) override;
  Status close_child(std::string_view label) override;
  Status child_navigate(std::string_view label, std::string_view url) override;
  Status child_reload(std::string_view label) override;
  Status child_evaluate(std::string_view label, std::string_view script) override;
  Result<std::string> child_url(std::string_view label) const override;
  Result<NavigationState> child_navigation_state(std::string_view label) const override;

 private:
  struct ChildBrowser;
  std::map<std::string, std::shared_ptr<ChildBrowser>> children_;
  std::shared_ptr<ChildBrowser> child(std::string_view label) const;
  void forget_child(const std::shared_ptr<ChildBrowser>& child);
  static gboolean on_child_message(GIOChannel* channel, GIOCondition condition, gpointer self);
  void child_message(const std::shared_ptr<ChildBrowser>& child, const json& message);

  // Restart flow: placing a new window (gtk_flow_window.cc)
  Status move_window(std::string_view label, double x, double y) override;

  // ---- Updates (gtk_restart.cc) -----------------------------------------------
  Status restart(const std::string& program) override;

  // Companion window: gtk_companion.cc
  Result<std::uint64_t> native_handle(std::string_view label) override;
  Status set_focusable(std::string_view label, bool on) override;
  Status set_click_through(std::string_view label, bool on) override;
  Status begin_move_drag(std::string_view label) override;
  Status set_outer_position(std::string_view label, int x, int y) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::unique_ptr<DesktopProbe>> open_desktop_probe() override;
  Status run_hot_key(const HotKey& key, std::function<void()> pressed) override;

 private:
  // Companion window (gtk_companion.cc): the X display the threads connect
  // to, the window scale they read, and scale changes as window events.
  void start_companion_support();
  void watch_scale(GtkWidget* window);
  std::string x11_display_;
  std::shared_ptr<std::atomic<int>> window_scale_ = std::make_shared<std::atomic<int>>(1);

 private:
  // Main window handlers (gtk_main_window.cc).
  void connect_main_window_handlers(GtkWidget* window, WebKitWebView* view);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer self);
  static gboolean on_configure_event(GtkWidget* window, GdkEventConfigure* event, gpointer self);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);
  // The protocol call "Page.resetNavigationHistory".
  static Status reset_navigation_history(const NativeWindow& w);
  std::optional<NativeWindow> find_by_widget(GtkWidget* window) const;
  // False when the window's navigation guard refused the main frame's new
  // address; the load is then stopped.
  bool guard_main_frame_load(WebKitWebView* view, WebKitLoadEvent event, const NativeWindow& w);
  // The web-process side of the guard (gtk_navigation_guard.cc).
  void guard_navigations(WebKitWebView* view);
  // The shell's own load of `address`: false when the view's guard refuses it.
  bool allow_own_load(WebKitWebView* view, const std::string& address);
  void on_navigation_refused(WebKitWebView* view, const std::string& address);

  std::optional<NativeWindow> find(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }

  template <class Fn>
  Status with(std::string_view label, Fn fn) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
    fn(it->second);
    return {};
  }

  std::string resolve_url(std::string_view url) const {
    if (url.find("://") != std::string_view::npos || url.starts_with("about:")) return std::string(url);
    return app_url(url);
  }

  void forget(const char* label) {
    if (!label) return;
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    labels_.erase(it->second.view);
    shown_allowed_.erase(it->second.view);
    retried_address_.erase(it->second.view);
    auto handlers = it->second.handlers;
    windows_.erase(it);
    if (handlers->window_event) handlers->window_event(WindowEvent::destroyed);
    // The program ends when its last window has closed.
    if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
  }

  void load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    auto it = labels_.find(view);
    if (it == labels_.end()) return;
    // Load events are the main frame's only: where a window's navigation
    // guard can tell its navigations from those of its iframes.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED || event == WEBKIT_LOAD_COMMITTED) {
      auto w = find(it->second);
      if (w && !guard_main_frame_load(view, event, *w)) return;
    }
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad load{it->second, uri ? uri : "", event == WEBKIT_LOAD_FINISHED};
    if (auto w = find(it->second); w && w->handlers->page_load) w->handlers->page_load(load);
    if (hooks_.page_load) hooks_.page_load(load);
  }

  // The workspace's cookies, storage and caches stay in the folders the
  // engine picks by default (named after the program), where earlier
  // versions left them, but named here so that they can be made private
  // before the engine writes anything into them.
  static Result<WebKitWebsiteDataManager*> workspace_data_manager() {
    const char* name = g_get_prgname();
    if (!name || !*name) name = "vorqagent";
    std::string data = (std::filesystem::path(g_get_user_data_dir()) / name).string();
    std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / name).string();
    for (const std::string& dir : {data, cache}) {
      if (auto ok = make_private_folder(dir); !ok) return fail(ok.error());
    }
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }

  void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    // The shell ending a process itself is no fault of the page.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto it = labels_.find(view);
    if (it == labels_.end()) return;
    // The process that takes over has heard nothing the old one was told: a
    // refused address may be allowed and loaded once more.
    retried_address_.erase(view);
    PageProcessEnded ended{it->second, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::memory_limit
                                                                                          : PageProcessEnd::crashed};
    if (hooks_.page_process_ended) hooks_.page_process_ended(ended);
  }

  static void serve_app_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkPlatform*>(self_ptr);
    // Read as the access check reads the page's address, so that what is
    // served as an own page is what the check takes for one.
    const char* text = webkit_uri_scheme_request_get_uri(request);
    auto url = parse_url(text ? text : "");
    std::optional<Asset> asset;
    if (url && is_app_page(*url)) asset = self->context_->assets.get(url->path);
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such app page");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "vorq-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    // The shell's own pages are framed by none but themselves. The engine
    // does not apply these to this scheme today; the page API module refuses
    // such frames itself.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", "frame-ancestors 'self'");
    soup_message_headers_append(headers, "X-Frame-Options", "SAMEORIGIN");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  void set_default_icon() {
    const auto& icon = context_->default_icon;
    if (!icon || icon->rgba.size() != std::size_t(icon->width) * icon->height * 4) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                 static_cast<int>(icon->width * 4), nullptr, nullptr);
    if (!pixbuf) return;
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  // WebKit renders pages in a helper process installed beside its library;
  // without it every page load would fail silently.
  static Status check_webkit_runtime() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) || !info.dli_fname) return {};
    std::filesystem::path helper =
        std::filesystem::path(info.dli_fname).parent_path() / "webkit2gtk-4.1" / "WebKitWebProcess";
    std::error_code ec;
    if (!std::filesystem::exists(helper, ec))
      return fail("the WebKit runtime is missing (" + helper.string() + " not found)");
    return {};
  }

  std::vector<std::string> args_;
  std::thread::id loop_thread_;
  std::atomic<int> exit_code_{0};
  const AppContext* context_ = nullptr;
  Hooks hooks_;
  std::unique_ptr<SingleInstanceServer> instance_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, NativeWindow> windows_;
  std::map<WebKitWebView*, std::string> labels_;
  // The web view of no window that keeps a warm-up's process, and the window
  // it waits for.
  WebKitWebView* warm_view_ = nullptr;
  std::string warm_label_;
  // The address of each view's latest navigation decision, any frame's.
  // The last main-frame address the guard let a view show, and the address
  // a refused navigation was last loaded again for.
  std::map<WebKitWebView*, std::string> shown_allowed_;
  std::map<WebKitWebView*, std::string> retried_address_;
};


}  // namespace vorq::platform::gtk
