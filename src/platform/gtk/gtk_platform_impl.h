// The GTK/WebKit platform's own record, shared by the files of platform/gtk
// that implement its areas (windows, page calls, cookies, ...). Nothing outside
// platform/gtk includes this.
#pragma once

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
#include <source_location>
#include <system_error>
#include <thread>

#include "platform/gtk/g_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/single_instance.h"

namespace vorq::platform::gtk {

inline constexpr const char* kScheme = "vorq";
inline constexpr const char* kAppHost = "app";
// Shown where a transparent window cannot be see-through (no compositor):
// close to the splash card, so its corners don't paint black.
inline constexpr GdkRGBA kOpaqueFallback{0.067, 0.078, 0.094, 1.0};

// The widget pointers are borrowed, never referenced: GTK holds the toplevel
// until it is destroyed, and the toplevel holds the overlay and the view in
// it. The record goes with them, in forget() from the toplevel's "destroy"
// handler, so a record still in the window table points at live widgets.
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
  // The thread that makes the platform is its event-loop thread: run() and
  // every window and web-view operation are called there (gtk_platform.cc).
  explicit GtkPlatform(std::vector<std::string> args);
  ~GtkPlatform() override;

  int run() override;
  void quit(int code) override;
  void post(std::function<void()> task) override;
  bool on_loop_thread() const override;

  // Single instance, display, web context, declared windows (gtk_build.cc).
  Status build(const AppContext& context, Hooks hooks) override;
  const AppContext& context() const override { return *context_; }

  // Windows and their web views (gtk_windows.cc).
  Status create_window(const WindowSettings& s) override;
  // A window's first frame without the compositor: gtk_first_frame.cc
  void paint_first_frame_directly(WebKitWebView* view);

  // The warm-up of a window's web process: gtk_web_process_warm_up.cc
  void warm_up_web_process(std::string_view label) override;
  void end_web_process_warm_up() override;

  bool window_exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<WindowInfo> window_info(std::string_view label) const override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status close(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status set_title(std::string_view label, std::string_view title) override;
  Result<std::string> webview_url(std::string_view webview) const override;
  Status navigate(std::string_view webview, std::string_view url) override;
  Status load_html(std::string_view webview, std::string_view html) override;

  // Events go to the page API's dispatchEvent in the window's main frame
  // (gtk_page_calls.cc).
  Status emit(std::string_view window, std::string_view event, const json& payload) override;

  // The shell's own pages under its own scheme (gtk_app_scheme.cc).
  std::string app_url(std::string_view path) const override;

  // The start-up entry (gtk_autostart.cc).
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() const override;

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
  bool key_pressed(GtkWidget* window, const std::string& label, GdkEventKey* event);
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
  std::optional<std::string> home_folder() const override;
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
  std::shared_ptr<ChildBrowser> child(std::string_view label,
                                      std::source_location where = std::source_location::current()) const;
  // Serves the helper's messages and ends the browser with its socket.
  void watch_child(const std::shared_ptr<ChildBrowser>& child);
  void forget_child(const std::shared_ptr<ChildBrowser>& child);
  // forget_child() for a browser that went without close_child: its handler
  // hears of it.
  void lose_child(const std::shared_ptr<ChildBrowser>& child);
  static gboolean on_child_message(GIOChannel* channel, GIOCondition condition, gpointer self);
  void child_message(const std::shared_ptr<ChildBrowser>& child, const json& message);
  // Whether the window's focus is in a browser shown in it.
  bool child_has_focus(GtkWidget* window) const;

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

  // Window and web-view state belongs to the event-loop thread. Debug
  // builds end the program at a call from any other thread, naming the
  // caller, rather than let it race the loop; `where` defaults to the
  // caller's place, so the lookups below check every operation built on them.
  void expect_loop_thread(std::source_location where = std::source_location::current()) const {
#ifndef NDEBUG
    if (!on_loop_thread()) called_off_loop_thread(where.function_name());
#else
    (void)where;
#endif
  }
  [[noreturn]] static void called_off_loop_thread(const char* operation);

  std::optional<NativeWindow> find(std::string_view label,
                                   std::source_location where = std::source_location::current()) const {
    expect_loop_thread(where);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }

  template <class Fn>
  Status with(std::string_view label, Fn fn, std::source_location where = std::source_location::current()) {
    expect_loop_thread(where);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
    fn(it->second);
    return {};
  }

  // A window's address as given, or an app page's when it names no scheme.
  std::string resolve_url(std::string_view url) const;

  // Window life and page events (gtk_windows.cc).
  // Connects a new window's and its web view's signals to the platform.
  void watch_window(GtkWidget* window, WebKitWebView* view, const std::string& label);
  void forget(const char* label);

  // The web processes of closed windows that did not end by themselves
  // (gtk_page_processes.cc).
  struct ClosedPage;
  void watch_page_process(WebKitWebView* view);
  void end_page_processes_later(WebKitWebView* view, const std::string& label);
  void end_page_processes(const ClosedPage& page);
  // When the event loop has ended.
  void end_page_processes_at_exit();
  void drop_closed_pages();
  // The processes each open window's page has said it runs in, and the
  // closed windows' processes waiting to be ended.
  std::map<WebKitWebView*, std::set<pid_t>> page_processes_;
  std::vector<std::shared_ptr<ClosedPage>> closed_pages_;
  void load_changed(WebKitWebView* view, WebKitLoadEvent event);
  void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);

  // Serves a request for one of the shell's own pages (gtk_app_scheme.cc).
  static void serve_app_page(WebKitURISchemeRequest* request, gpointer self);

  // Used by build() (gtk_build.cc).
  void set_default_icon();

  std::vector<std::string> args_;
  std::thread::id loop_thread_;
  std::atomic<int> exit_code_{0};
  const AppContext* context_ = nullptr;
  Hooks hooks_;
  std::unique_ptr<SingleInstanceServer> instance_;
  GPtr<WebKitWebContext> web_context_;
  std::map<std::string, NativeWindow> windows_;
  std::map<WebKitWebView*, std::string> labels_;
  // The web view of no window that keeps a warm-up's process, and the window
  // it waits for.
  GPtr<WebKitWebView> warm_view_;
  std::string warm_label_;
  // The last main-frame address the guard let a view show, and the address
  // a refused navigation was last loaded again for.
  std::map<WebKitWebView*, std::string> shown_allowed_;
  std::map<WebKitWebView*, std::string> retried_address_;
};


}  // namespace vorq::platform::gtk
