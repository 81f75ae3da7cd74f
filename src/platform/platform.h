// The layer that stands between the shell's logic and the desktop: the event
// loop, windows hosting web views, page calls, events to pages and the
// desktop services. The program runs on the GTK/WebKit implementation
// (platform/gtk); unit tests drive the same logic through the headless double
// in tests/support.
//
// Threads: every window and web-view operation must be made on the event-loop
// thread. Other threads use post() or call_on_loop() (loop_call.h), which
// waits for the result with a time limit. Hooks and handlers are called on the
// event-loop thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context.h"

namespace vorq::platform {

using json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A page load of a web view. `finished` is false for a load that started.
struct PageLoad {
  std::string webview;  // label of the web view ("main", "vorq-web", ...)
  std::string url;
  bool finished = false;
};

// Why a web view's page process ended without the shell asking for it: it
// crashed (or was killed), or the engine ended it for using too much memory.
// Either way the web view shows nothing until its page is loaded again.
enum class PageProcessEnd { crashed, memory_limit };

struct PageProcessEnded {
  std::string webview;  // label of the web view
  PageProcessEnd reason = PageProcessEnd::crashed;
};

// ---- Handlers a window's web view is created with (main window) -----------
// All run on the event-loop thread; an empty handler leaves the platform's
// default.
// `moved`: the window's outer position changed (read it with window_info);
// `scale_changed`: its scale factor changed.
enum class WindowEvent { resized, close_requested, destroyed, moved, scale_changed };

// A download the web view is about to start; `proposed` is the path the web
// view would use (may be empty).
struct DownloadRequest {
  std::string url;
  std::string proposed;
};
struct DownloadDecision {
  bool allow = true;
  std::string destination;  // empty: the web view's own
};

struct WebViewHandlers {
  // Each navigation of the web view; false cancels it.
  std::function<bool(const std::string& url)> navigation;
  // A page asked for a new window. The platform never opens one.
  std::function<void(const std::string& url)> new_window;
  // Each load started and finished, before the application's page-load hook.
  std::function<void(const PageLoad&)> page_load;
  std::function<DownloadDecision(const DownloadRequest&)> download;
  // For close_requested, true keeps the window open.
  std::function<bool(WindowEvent)> window_event;
};

// Everything a window and its web view are created from. Sizes are logical
// pixels.
struct WindowSettings {
  WindowConfig window;
  std::string user_agent;    // empty: the web view's own
  std::string start_script;  // main frame, at document start; empty: none
  WebViewHandlers handlers;
  // False: the web view paints straight into the window instead of through
  // the engine's GL compositor. Where GL is done in software, compositing
  // costs far more than painting a page of plain text that changes often.
  bool composited = true;
  // True: the first frame of the loaded page is painted straight into the
  // window and the compositor takes over after it, for a window that has to
  // show its page the moment it opens. Only with `composited`.
  bool first_frame_direct = false;
};

enum class SameSite { unset, lax, strict, none };

// A cookie for a web view's store. `max_age` in seconds; negative: a session
// cookie. A domain without a leading dot is host-only.
struct Cookie {
  std::string name, value, domain, path;
  long long max_age = -1;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::unset;
};

// A Save As dialog. `file_name` is proposed in the name field; `folder`, when
// not empty, is where the dialog opens.
struct SaveDialog {
  std::string title;
  std::string file_name;
  std::string folder;
};

// A snapshot of a window's state, read on the event-loop thread.
struct WindowInfo {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = false;
  bool always_on_top = false;
  bool resizable = false;
  Rect outer;  // physical pixels, frame included
  Rect inner;  // physical pixels, client area
  double scale = 1.0;
};

// Who called: established by the platform from the web process, never taken
// from the message itself.
struct Caller {
  std::string window;   // label of the window holding the web view
  std::string webview;  // label of the calling web view
  std::string url;      // address of the calling frame, read at the time of the call
  bool own_page = false;  // the frame shows one of the shell's embedded pages
};

// A page command that passed the access check. Reply exactly once, from any
// thread; a value resolves the page's promise, a text rejects it.
using Reply = std::function<void(Result<json>)>;
struct PageCommand {
  Caller caller;
  std::string name;  // "desktop_command", "retry_boot", ...
  json args;         // the arguments object the page passed
};

struct NavigationState {
  bool can_go_back = false;
  bool can_go_forward = false;
};

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// ---- Developer tools, keyboard shortcuts and tray: records ------------------
// A cookie's name and value as a web view's store holds them.
using NamedCookie = std::pair<std::string, std::string>;

// Key codes of the keys the shell's shortcuts use: the letters and digits of
// the main keyboard as their upper-case ASCII code, the rest as the familiar
// virtual-key numbers. The platform reports the key the user pressed as it
// reads without Shift, so Ctrl+Shift+= is still the = key.
namespace keys {
inline constexpr std::uint16_t kLeft = 0x25, kRight = 0x27;
inline constexpr std::uint16_t kDigit0 = 0x30, kNumpad0 = 0x60;
inline constexpr std::uint16_t kNumpadAdd = 0x6B, kNumpadSubtract = 0x6D;
inline constexpr std::uint16_t kF1 = 0x70, kF4 = 0x73, kF5 = 0x74, kF11 = 0x7A, kF12 = 0x7B;
inline constexpr std::uint16_t kEqualsPlus = 0xBB, kMinus = 0xBD;
}  // namespace keys

// A key pressed in a window, before its web view sees it. `repeat`: the key
// was already down (auto-repeat).
struct KeyPress {
  std::string window;
  std::uint16_t key = 0;
  bool ctrl = false, shift = false, alt = false;
  bool repeat = false;
};

// What happened to the tray icon.
enum class TrayIconEvent { left_click, other };

// The tray icon and its menu. An item with an empty id is a separator.
struct TrayItem {
  std::string id, label;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> menu;
  // Both run on the event-loop thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

// ---- In-app browser: records ----------------------------------------------
// A page of a child web view asked for a new window; `sized` when it asked
// for a window size (a scripted pop-up).
struct PopupRequest {
  std::string url;
  bool sized = false;
};

// Handlers of a child web view, all on the event-loop thread. An empty one
// leaves the platform's default.
struct ChildWebViewHandlers {
  // Each navigation of the web view, any frame's; false cancels it silently.
  std::function<bool(const std::string& url)> navigation;
  // True lets the pop-up open in a plain window of its own holding a related
  // web view; false denies it.
  std::function<bool(const PopupRequest&)> new_window;
  std::function<void(const PageLoad&)> page_load;
  std::function<void(const std::string& title)> title_changed;
  // `proposed` is the name the server suggested. The file goes to the
  // destination given; an empty destination cancels the download.
  std::function<DownloadDecision(const DownloadRequest&)> download;
  // The page's process ended on its own; `url` is the address it showed. The
  // web view shows nothing until child_reload or child_navigate.
  std::function<void(const std::string& url)> process_ended;
  // The web view went without close_child: its own process ended (a page
  // process that dies while it starts takes it along), or its window went.
  // It no longer exists.
  std::function<void()> gone;
};

// A web view shown inside a window, over its own web view, with a browser
// profile of its own. It gets no user agent, start script, cookie or page API
// of the shell, and its remote inspector (when `inspector_port` is set) serves
// its own pages only, on the loopback address, in the engine's inspector
// protocol and never over HTTP, which web pages could reach.
struct ChildWebView {
  std::string label;
  std::string parent;  // label of the window it is shown in
  Rect bounds;         // logical pixels inside the parent's web content
  std::string url;
  std::string data_dir;   // cookies, storage
  std::string cache_dir;  // caches
  std::optional<std::uint16_t> inspector_port;
  ChildWebViewHandlers handlers;
};

// ---- Companion window: records ---------------------------------------------
// A monitor of the desktop: its whole rectangle and its work area (without
// panels and docks), physical pixels in desktop coordinates.
struct Monitor {
  Rect bounds;
  Rect work;
  bool primary = false;
};

// What the pointer does, read from the desktop: position (physical pixels,
// desktop coordinates) and whether the left button is down.
struct PointerState {
  int x = 0, y = 0;
  bool left_down = false;
};

enum class NativeWindowState { gone, hidden, shown };

// Reads the pointer and native windows without the event loop, over a
// connection of its own to the desktop. Used by one thread at a time (the
// thread that opened it); every call answers promptly and never throws.
class DesktopProbe {
 public:
  virtual ~DesktopProbe() = default;
  virtual std::optional<PointerState> pointer() = 0;
  // Whether the native window `handle` (see native_handle) still exists and
  // is shown.
  virtual NativeWindowState window_state(std::uint64_t handle) = 0;
  // Its outer rectangle, frame included; nothing when it cannot be read.
  virtual std::optional<Rect> window_rect(std::uint64_t handle) = 0;
  // Physical pixels per logical pixel for the window.
  virtual double window_scale(std::uint64_t handle) = 0;
};

// A global hot key: a key (upper-case ASCII letter) with Control and Alt.
struct HotKey {
  char key = 'Z';
  bool ctrl = true, alt = true;
};

// The hooks the program registers before the application is built.
struct Hooks {
  std::function<void()> setup;                            // once, after the declared windows exist
  std::function<void(const SecondStart&)> second_instance;
  // A page command the access check admitted; gives false for a name it does
  // not handle (the platform then answers the page with its own error). Must
  // return at once and reply later, from any thread.
  std::function<bool(const PageCommand&, Reply)> page_command;
  std::function<void(const PageLoad&)> page_load;
  // A window's page process ended on its own (not when the platform itself
  // ended it).
  std::function<void(const PageProcessEnded&)> page_process_ended;
  // A key pressed in any window; true keeps it from the page and web view.
  std::function<bool(const KeyPress&)> key_press;
  // The process was asked to end: SIGTERM (the session ends), SIGHUP (its
  // terminal went away) or SIGINT (Ctrl+C). Runs on the event-loop thread;
  // without a handler the loop quits with code 0.
  std::function<void(int signal)> quit_signal;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- Event loop ------------------------------------------------------------
  // Runs the loop on the calling (main) thread until quit() or the last window
  // closed; gives the exit code.
  virtual int run() = 0;
  // Ends the loop; run() then returns `code`. Open dialogs are answered as
  // cancelled, so that none holds the loop up. Any thread.
  virtual void quit(int code) = 0;
  // Queues a task for the event-loop thread; never runs it inline. A task that
  // never runs (the loop ended) is destroyed all the same. Any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;

  // ---- Application -----------------------------------------------------------
  // Creates the windows the context declares, then calls hooks.setup. The
  // context must outlive the platform.
  virtual Status build(const AppContext& context, Hooks hooks) = 0;
  virtual const AppContext& context() const = 0;

  // ---- Windows (event-loop thread) ------------------------------------------
  virtual Status create_window(const WindowSettings& settings) = 0;
  // Starts the web process for the window `label` before that window exists,
  // so that its first page finds one running. Until then the process holds
  // only an empty document in a web view of no window, with no label: it
  // shows nothing, takes no page calls and no navigation. Creating the window
  // `label` hands the process to its web view and ends the warm-up; no other
  // window shares it. Nothing happens while a warm-up waits or the window
  // exists, nor on a platform without web processes of its own.
  virtual void warm_up_web_process(std::string_view label) { (void)label; }
  // Lets go of a warm-up that no window took.
  virtual void end_web_process_warm_up() {}
  virtual bool window_exists(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<WindowInfo> window_info(std::string_view label) const = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  // Asks the window to close, as its close button would.
  virtual Status close(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status set_title(std::string_view label, std::string_view title) = 0;

  // ---- Web views (event-loop thread) ----------------------------------------
  // Address of a web view's page; the empty text before its first load.
  virtual Result<std::string> webview_url(std::string_view webview) const = 0;
  virtual Status navigate(std::string_view webview, std::string_view url) = 0;
  // Shows `html` as the web view's page, with no address of its own
  // ("about:blank"): an opaque origin, which no grant of the access table
  // matches, so the page makes no page calls. Its links navigate as any
  // page's do, through the web view's navigation handler.
  virtual Status load_html(std::string_view webview, std::string_view html) = 0;
  // Sends an event to the pages of one window's web view; a window that does
  // not exist receives nothing and that is not an error.
  virtual Status emit(std::string_view window, std::string_view event, const json& payload) = 0;

  // ---- Services ------------------------------------------------------------
  // The app page address of an embedded asset path ("index.html").
  virtual std::string app_url(std::string_view path) const = 0;
  // Turns the start-up entry (launching the program with --hidden) on or off.
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() const = 0;

  // ---- Opening files with the desktop --------------------------------------
  // Opens a local file with the desktop's default application for its type.
  // Any thread; a failure is the desktop's description.
  virtual Status open_with_default_app(const std::string& path) = 0;

  // ---- Developer tools, keyboard shortcuts and tray (event-loop thread) -----
  // Asks a web view's cookie store for the cookies it would send to `url`;
  // `done` runs once, later, on the event-loop thread.
  virtual void cookies_for(std::string_view webview, std::string_view url,
                           std::function<void(Result<std::vector<NamedCookie>>)> done) = 0;
  // Opens a web view's inspector in a window of its own; closes it.
  virtual Status show_inspector(std::string_view webview) = 0;
  virtual Status close_inspector(std::string_view webview) = 0;
  // Visible developer-tools windows (minimized ones count): the inspector
  // window of `webview` and top-level windows of any program whose title
  // begins with `title_prefix`. Native window ids; empty when none.
  virtual std::vector<std::uint64_t> devtools_windows(std::string_view webview, std::string_view title_prefix) = 0;
  // Asks a top-level window to close as its close button would; a window that
  // is gone is ignored.
  virtual void close_native_window(std::uint64_t id) = 0;
  // Puts the icon in the desktop's tray; it stays until the program ends. A
  // failure is a description of why no tray could be used.
  virtual Status create_tray(TraySpec spec) = 0;

  // ---- Web-view and window control for page commands -------------------------
  // Event-loop thread unless said otherwise.
  virtual Status set_zoom(std::string_view webview, double factor) = 0;
  virtual Result<NavigationState> navigation_state(std::string_view webview) const = 0;
  virtual Status go_back(std::string_view webview) = 0;
  virtual Status go_forward(std::string_view webview) = 0;
  virtual Status reload(std::string_view webview) = 0;
  // Starts one protocol call on a web view (the methods the platform runs
  // natively: "Page.reload" {ignoreCache}, "Network.clearBrowserCache",
  // "Input.dispatchKeyEvent" with an editing command, ...). `done` runs on the
  // event-loop thread once the call has completed, whatever its outcome. A
  // failure means the call could not start; `done` is then dropped unrun.
  virtual Status protocol_call(std::string_view webview, std::string_view method, const json& params,
                               std::function<void()> done) = 0;
  // `handler` runs on the event-loop thread whenever the web view's back and
  // forward history changes, for the web view's lifetime.
  virtual Status on_history_changed(std::string_view webview, std::function<void()> handler) = 0;
  virtual Status maximize(std::string_view label) = 0;
  virtual Status unmaximize(std::string_view label) = 0;
  virtual Status set_fullscreen(std::string_view label, bool on) = 0;
  // The colour the web view shows under its page.
  virtual Status set_background(std::string_view label, Rgba color) = 0;
  // The web engine's version ("2.50.6"); empty when it cannot be read. Any thread.
  virtual std::string webview_version() const = 0;

  // ---- Main window: frame, cookies, history, downloads, addresses ------------
  // Event-loop thread unless said otherwise.
  virtual Status set_decorations(std::string_view label, bool on) = 0;
  virtual Status set_theme(std::string_view label, bool dark) = 0;
  // Moves and sizes the window, frame included (physical pixels).
  virtual Status set_window_rect(std::string_view label, const Rect& rect) = 0;
  // The work area of the monitor the window is on (physical pixels).
  virtual Result<Rect> work_area(std::string_view label) const = 0;
  // Adds a cookie to the store a web view uses; `done` runs on the event-loop
  // thread once it is stored, or with the failure.
  virtual void set_cookie(std::string_view webview, const Cookie& cookie, std::function<void(Status)> done) = 0;
  // Runs a modal Save As dialog owned by `owner`: the chosen path, or none
  // when the user cancelled.
  virtual Result<std::optional<std::string>> run_save_dialog(std::string_view owner, const SaveDialog& dialog) = 0;
  // The user's Downloads folder: the configured one, else Downloads in the
  // home folder; never the home folder itself. It may not exist yet. Nothing
  // when not even the home folder is known. Any thread.
  virtual std::optional<std::string> downloads_folder() const = 0;
  // The user's home folder, when known. Any thread.
  virtual std::optional<std::string> home_folder() const = 0;
  // Opens an address with the desktop's default handler for its scheme; the
  // caller decides which addresses may go. Any thread; the result is not
  // checked by anyone.
  virtual void open_uri(const std::string& uri) = 0;

  // ---- In-app browser: a child web view of a window ---------------------------
  // Event-loop thread unless said otherwise. Each operation on a label that
  // names no child web view fails with a description.
  // The per-user folders of this application (data, cache). Any thread.
  virtual Result<std::string> local_data_dir() const = 0;
  virtual Result<std::string> local_cache_dir() const = 0;
  // Creates the child web view, shown at its bounds; fails when its label is
  // taken or the parent window does not exist or it could not start. Its page
  // loads afterwards. It is closed with its parent window.
  virtual Status add_child_webview(const ChildWebView& spec) = 0;
  virtual bool child_webview_exists(std::string_view label) const = 0;
  virtual Status set_child_bounds(std::string_view label, const Rect& bounds) = 0;
  // Hidden, it keeps its page and history.
  virtual Status show_child(std::string_view label) = 0;
  virtual Status hide_child(std::string_view label) = 0;
  virtual Status close_child(std::string_view label) = 0;
  virtual Status child_navigate(std::string_view label, std::string_view url) = 0;
  // Loads the page again; after its process ended, the address it showed.
  virtual Status child_reload(std::string_view label) = 0;
  // Runs a script in the page without waiting for its result.
  virtual Status child_evaluate(std::string_view label, std::string_view script) = 0;
  // The address its page shows; the empty text before its first load.
  virtual Result<std::string> child_url(std::string_view label) const = 0;
  virtual Result<NavigationState> child_navigation_state(std::string_view label) const = 0;

  // ---- Restart flow: placing a new window -------------------------------------
  // Moves a window's top-left corner, frame included, to a logical position;
  // on a window not yet shown, that is where it first appears. Event-loop
  // thread.
  virtual Status move_window(std::string_view label, double x, double y) = 0;

  // ---- Companion window: handle, input, drag, monitors, pointer, hot key -----
  // Event-loop thread unless said otherwise.
  // The window's native handle, for a DesktopProbe; a failure when it has
  // none (not yet on screen, or a desktop without such handles).
  virtual Result<std::uint64_t> native_handle(std::string_view label) = 0;
  // Whether the window may take the keyboard focus (and takes it when shown).
  virtual Status set_focusable(std::string_view label, bool on) = 0;
  // On: mouse input passes through the window to whatever lies below.
  virtual Status set_click_through(std::string_view label, bool on) = 0;
  // Starts a move of the window by the window manager, following the
  // pointer while the left button stays down.
  virtual Status begin_move_drag(std::string_view label) = 0;
  // Moves the window's outer top-left corner (physical pixels).
  virtual Status set_outer_position(std::string_view label, int x, int y) = 0;
  // The desktop's monitors in its own order; empty when it reports none.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // Any thread: a probe over a connection of its own, or a failure when the
  // desktop cannot be reached that way.
  virtual Result<std::unique_ptr<DesktopProbe>> open_desktop_probe() = 0;
  // Any thread except the event loop's; blocks. Holds `key` for the whole
  // desktop and calls `pressed` on the calling thread once per press (held
  // keys do not repeat it). Returns only when the key cannot be held: the
  // failure is the desktop's description of why (another program holds it).
  virtual Status run_hot_key(const HotKey& key, std::function<void()> pressed) = 0;

  // ---- Updates ---------------------------------------------------------------
  // Restarts the program as `program` (the newly installed one): releases the
  // single-instance socket first, so the new process does not hand its start
  // back to this one, starts it with this process's arguments in its current
  // folder, and ends this process with exit code 0. Any thread. Returns only
  // when `program` could not be started; this process then keeps running and
  // holds the socket again.
  virtual Status restart(const std::string& program) = 0;
};

}  // namespace vorq::platform
