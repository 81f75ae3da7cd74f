// The headless double of the platform: no display, every operation recorded,
// the event loop stepped by hand (run_pending), and page loads, page commands
// and second starts fired by the test.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace vorq::testing {

using platform::json;

struct FakeWindow {
  platform::WindowSettings settings;
  platform::WindowInfo info;
  std::string url;
  std::string html;          // the page load_html showed last
  std::optional<bool> dark;  // theme set by set_theme
  std::uint64_t handle = 0;  // native handle, unique per window created
  bool click_through = false;
  bool focusable = true;
};

struct Emitted {
  std::string window, event;
  json payload;
};

class HeadlessPlatform : public platform::Platform {
 public:
  HeadlessPlatform();

  // ---- Test controls -------------------------------------------------------
  // Runs the tasks posted so far (and those they post) on the calling thread,
  // which then counts as the event-loop thread.
  void run_pending();
  // Waits up to `limit` for at least one posted task, then runs the pending.
  bool run_pending_for(std::chrono::milliseconds limit);
  // Waits up to `limit` for at least one posted task without running it.
  bool wait_for_task(std::chrono::milliseconds limit);
  void fire_page_load(const std::string& webview, const std::string& url, bool finished = true);
  void fire_second_instance(const platform::SecondStart& start);
  // The page process of a web view ended on its own: the hook hears it.
  void fire_page_process_ended(const std::string& webview,
                               platform::PageProcessEnd reason = platform::PageProcessEnd::crashed);
  // Makes the named window operation fail with `text` ("show", "focus", ...).
  void fail_operation(const std::string& op, const std::string& text);
  // Makes the named operation throw std::runtime_error(`what`) instead, as a
  // platform call that breaks would: "hot_key" (run_hot_key) and "probe"
  // (open_desktop_probe).
  void throw_from(const std::string& op, const std::string& what);

  // ---- Developer tools, keyboard shortcuts and tray -------------------------
  // What a web view's cookie store answers; a failure set with
  // fail_operation("cookies_for", ...) wins. Answers arrive as posted tasks.
  void set_cookies(const std::string& webview, std::vector<platform::NamedCookie> cookies);
  int cookie_queries() const;
  // From now on the cookie store takes queries and never answers them, as a
  // store that hangs: their callbacks are kept, unrun, until the double goes.
  void never_answer_cookies();
  // The developer-tools windows devtools_windows() reports.
  void set_devtools_windows(std::vector<std::uint64_t> ids);
  // Passes a key press to the key hook; its answer (false without a hook).
  bool fire_key_press(const platform::KeyPress& press);
  // The tray the program created, if any.
  std::optional<platform::TraySpec> tray() const;

  // Everything recorded, as "op label" lines in order.
  std::vector<std::string> ops() const;
  // Drops the operations and events recorded so far, for a caller that makes
  // millions of calls (the fuzz targets).
  void forget_records();
  std::vector<Emitted> emitted() const;
  const FakeWindow* window(const std::string& label) const;
  platform::Hooks& hooks() { return hooks_; }
  int exit_code() const { return exit_code_; }
  bool quit_called() const { return quit_called_; }

  // ---- Platform --------------------------------------------------------------
  int run() override;
  void quit(int code) override;
  void post(std::function<void()> task) override;
  bool on_loop_thread() const override;
  platform::Status build(const AppContext& context, platform::Hooks hooks) override;
  const AppContext& context() const override { return *context_; }
  platform::Status create_window(const platform::WindowSettings& settings) override;
  bool window_exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  platform::Result<platform::WindowInfo> window_info(std::string_view label) const override;
  platform::Status show(std::string_view label) override;
  platform::Status hide(std::string_view label) override;
  platform::Status close(std::string_view label) override;
  platform::Status focus(std::string_view label) override;
  platform::Status minimize(std::string_view label) override;
  platform::Status unminimize(std::string_view label) override;
  platform::Status set_always_on_top(std::string_view label, bool on) override;
  platform::Status set_title(std::string_view label, std::string_view title) override;
  platform::Result<std::string> webview_url(std::string_view webview) const override;
  platform::Status navigate(std::string_view webview, std::string_view url) override;
  // Recorded as "load_html <webview>"; the page's address becomes about:blank.
  platform::Status load_html(std::string_view webview, std::string_view html) override;
  platform::Status emit(std::string_view window, std::string_view event, const json& payload) override;
  std::string app_url(std::string_view path) const override;
  platform::Status set_autostart(bool enabled) override;
  platform::Result<bool> autostart_enabled() const override;
  void cookies_for(std::string_view webview, std::string_view url,
                   std::function<void(platform::Result<std::vector<platform::NamedCookie>>)> done) override;
  platform::Status show_inspector(std::string_view webview) override;
  platform::Status close_inspector(std::string_view webview) override;
  std::vector<std::uint64_t> devtools_windows(std::string_view webview, std::string_view title_prefix) override;
  void close_native_window(std::uint64_t id) override;
  platform::Status create_tray(platform::TraySpec spec) override;
  // Opening files: recorded as "open_file <path>"; fail_operation("open_file", ...).
  platform::Status open_with_default_app(const std::string& path) override;

  // Web-view and window control: recorded as "zoom <webview> <factor>",
  // "back <webview>", "forward <webview>", "reload <webview>",
  // "protocol <webview> <method> <params>", "maximize <label>",
  // "unmaximize <label>", "fullscreen <label> on|off",
  // "background <label> r,g,b,a"; fail_operation with the first word.
  // Protocol calls complete on the next run_pending unless held.
  platform::Status set_zoom(std::string_view webview, double factor) override;
  platform::Result<platform::NavigationState> navigation_state(std::string_view webview) const override;
  platform::Status go_back(std::string_view webview) override;
  platform::Status go_forward(std::string_view webview) override;
  platform::Status reload(std::string_view webview) override;
  platform::Status protocol_call(std::string_view webview, std::string_view method, const json& params,
                                 std::function<void()> done) override;
  platform::Status on_history_changed(std::string_view webview, std::function<void()> handler) override;
  platform::Status maximize(std::string_view label) override;
  platform::Status unmaximize(std::string_view label) override;
  platform::Status set_fullscreen(std::string_view label, bool on) override;
  platform::Status set_background(std::string_view label, Rgba color) override;
  std::string webview_version() const override { return webview_version_; }

  // Test controls of the web-view area.
  void set_navigation_state(const std::string& webview, platform::NavigationState state);
  void fire_history_changed(const std::string& webview);
  // Held protocol calls wait for complete_protocol_call instead of completing.
  void hold_protocol_calls(bool hold);
  // Completes the oldest held protocol call (posting its completion); false
  // when none is held.
  bool complete_protocol_call();
  // Makes the protocol method fail to start.
  void fail_protocol_method(const std::string& method, const std::string& text);
  double zoom(const std::string& webview) const;
  std::string webview_version_ = "2.50.6";

  // ---- Main window: frame, cookies, history, downloads, addresses ------------
  // Recorded as "decorations main", "theme main", "rect main", "cookie main",
  // "save_dialog main", "open_uri <address>"; fail_operation with
  // "decorations", "theme", "rect", "cookie", "save_dialog" makes them fail. Cookies complete through a
  // posted task, as a real store answers later.
  platform::Status set_decorations(std::string_view label, bool on) override;
  platform::Status set_theme(std::string_view label, bool dark) override;
  platform::Status set_window_rect(std::string_view label, const platform::Rect& rect) override;
  platform::Result<platform::Rect> work_area(std::string_view label) const override;
  void set_cookie(std::string_view webview, const platform::Cookie& cookie,
                  std::function<void(platform::Status)> done) override;
  platform::Result<std::optional<std::string>> run_save_dialog(std::string_view owner,
                                                               const platform::SaveDialog& dialog) override;
  std::optional<std::string> downloads_folder() const override;
  std::optional<std::string> home_folder() const override;
  void open_uri(const std::string& uri) override;

  // Test controls for the above.
  // Asks the web view's navigation handler; true when allowed (or no handler).
  bool fire_navigation(const std::string& webview, const std::string& url);
  void fire_new_window(const std::string& webview, const std::string& url);
  platform::DownloadDecision fire_download(const std::string& webview, const platform::DownloadRequest& request);
  // Gives the window's event handler the event; true when it kept the window.
  bool fire_window_event(const std::string& label, platform::WindowEvent event);
  void change_window(const std::string& label, const std::function<void(FakeWindow&)>& change);
  std::vector<std::pair<std::string, platform::Cookie>> added_cookies() const;
  std::vector<std::pair<std::string, platform::SaveDialog>> save_dialogs() const;
  // What run_save_dialog answers (default: cancelled).
  platform::Result<std::optional<std::string>> save_dialog_answer = std::optional<std::string>();
  std::optional<std::string> downloads = std::nullopt;
  std::optional<std::string> home = std::nullopt;
  platform::Rect work_area_rect{0, 0, 1280, 1000};

  // ---- In-app browser: a child web view of a window ---------------------------
  // Recorded as "child_add <label> x,y,w,h <url>", "child_bounds <label>
  // x,y,w,h", "child_show <label>", "child_hide <label>", "child_close
  // <label>", "child_navigate <label> <url>", "child_reload <label>",
  // "child_eval <label> <script>"; fail_operation with the first word makes
  // them fail (and "local_data_dir" that folder's lookup).
  platform::Result<std::string> local_data_dir() const override;
  platform::Result<std::string> local_cache_dir() const override;
  platform::Status add_child_webview(const platform::ChildWebView& spec) override;
  bool child_webview_exists(std::string_view label) const override;
  platform::Status set_child_bounds(std::string_view label, const platform::Rect& bounds) override;
  platform::Status show_child(std::string_view label) override;
  platform::Status hide_child(std::string_view label) override;
  platform::Status close_child(std::string_view label) override;
  platform::Status child_navigate(std::string_view label, std::string_view url) override;
  platform::Status child_reload(std::string_view label) override;
  platform::Status child_evaluate(std::string_view label, std::string_view script) override;
  platform::Result<std::string> child_url(std::string_view label) const override;
  platform::Result<platform::NavigationState> child_navigation_state(std::string_view label) const override;

  // Test controls for the child web views.
  struct FakeChild {
    platform::ChildWebView spec;
    bool visible = true;
    std::string url;
    platform::NavigationState navigation;
  };
  std::optional<FakeChild> child(const std::string& label) const;
  void change_child(const std::string& label, const std::function<void(FakeChild&)>& change);
  // The child's handlers as the platform would call them.
  platform::ChildWebViewHandlers child_handlers(const std::string& label) const;
  // The child's own process ended: it goes without child_close, and its
  // `gone` handler runs, as the platform's would.
  void end_child(const std::string& label);
  std::string data_dir = "/data/com.vorqagent.app";
  std::string cache_dir = "/cache/com.vorqagent.app";

  // ---- Restart flow: placing a new window -------------------------------------
  // Recorded as "move <label> <x>,<y>"; fail_operation("move", ...).
  platform::Status move_window(std::string_view label, double x, double y) override;

  // ---- Companion window: handle, input, drag, monitors, pointer, hot key -----
  // Recorded as "focusable <label> on|off", "click_through <label> on|off",
  // "move_drag <label>", "position <label> x,y"; fail_operation with the
  // first word ("native_handle", "monitors", "probe" too) makes them fail.
  platform::Result<std::uint64_t> native_handle(std::string_view label) override;
  platform::Status set_focusable(std::string_view label, bool on) override;
  platform::Status set_click_through(std::string_view label, bool on) override;
  platform::Status begin_move_drag(std::string_view label) override;
  platform::Status set_outer_position(std::string_view label, int x, int y) override;
  platform::Result<std::vector<platform::Monitor>> monitors() override;
  // Probes read the controls below under the double's lock.
  platform::Result<std::unique_ptr<platform::DesktopProbe>> open_desktop_probe() override;
  // Answers hot_key_answer at once; a success means no press will come.
  platform::Status run_hot_key(const platform::HotKey& key, std::function<void()> pressed) override;

  // Test controls for the above.
  void set_monitors(std::vector<platform::Monitor> monitors);
  void set_pointer(std::optional<platform::PointerState> pointer);
  // Windows created from now on are this many physical pixels per logical one.
  void set_new_window_scale(double scale);
  platform::Status hot_key_answer;
  // Waits up to 5 s until the set-up's hot-key thread has made its call, so
  // that no thread still reaches for this double once a test ends.
  void wait_for_hot_key_call() const;
  std::optional<platform::PointerState> pointer_for_probe() const;
  // The window whose native handle this is, as the probe sees it.
  std::optional<platform::WindowInfo> window_by_handle(std::uint64_t handle) const;

  // ---- Updates ---------------------------------------------------------------
  // Records "restart <program>" and returns success instead of ending the
  // process; fail_operation with "restart" makes it fail.
  platform::Status restart(const std::string& program) override;

 private:
  platform::WebViewHandlers handlers_of(const std::string& label) const;
  platform::Status record(const std::string& op, std::string_view label,
                          const std::function<void(FakeWindow&)>& change);

  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id loop_thread_;
  const AppContext* context_ = nullptr;
  platform::Hooks hooks_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<std::string> ops_;
  std::vector<Emitted> emitted_;
  std::vector<std::pair<std::string, platform::Cookie>> added_cookies_;
  std::vector<std::pair<std::string, platform::SaveDialog>> save_dialogs_;
  std::map<std::string, std::string> failing_;
  std::map<std::string, std::string> throwing_;
  void throw_if_asked(const std::string& op) const;
  bool autostart_ = false;
  std::map<std::string, std::vector<platform::NamedCookie>> cookies_;
  int cookie_queries_ = 0;
  bool cookies_unanswered_ = false;
  std::vector<std::function<void(platform::Result<std::vector<platform::NamedCookie>>)>> unanswered_cookie_queries_;
  std::vector<std::uint64_t> devtools_windows_;
  std::optional<platform::TraySpec> tray_;

  std::map<std::string, double> zoom_;
  std::map<std::string, platform::NavigationState> navigation_;
  std::map<std::string, std::vector<std::function<void()>>> history_handlers_;
  bool hold_protocol_ = false;
  std::deque<std::function<void()>> held_protocol_;
  std::map<std::string, std::string> failing_methods_;
  std::map<std::string, FakeChild> children_;
  platform::Status record_child(const std::string& op, std::string_view label, const std::string& detail,
                                const std::function<void(FakeChild&)>& change);
  int exit_code_ = 0;
  bool quit_called_ = false;

  std::vector<platform::Monitor> monitors_{{{0, 0, 1280, 1000}, {0, 0, 1280, 1000}, true}};
  std::optional<platform::PointerState> pointer_;
  double new_window_scale_ = 1.0;
  std::uint64_t next_handle_ = 0x100;
};

}  // namespace vorq::testing
