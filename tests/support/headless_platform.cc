/*
 * Implements the platform interface in memory for tests, with no display. Windows and child web
 * views are records keyed by label, and many operations append a line of text such as "show main"
 * to ops_ before they check for a configured failure or a missing window. Tests steer it through
 * fail_operation, throw_from and the set_ methods, and drive it through the fire_ methods, which
 * call a window's handlers or the hooks given to build. Asynchronous answers, such as cookies and
 * protocol calls, are queued as tasks and run only when run, run_pending or run_pending_for drains
 * the queue, on whichever thread calls them.
 */
#include "headless_platform.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "platform/loop_tasks.h"

namespace vorq::testing {

using platform::fail;
using platform::Result;
using platform::Status;

// The constructing thread counts as the loop thread until some thread calls run_pending.
HeadlessPlatform::HeadlessPlatform() : loop_thread_(std::this_thread::get_id()) {}

void HeadlessPlatform::run_pending() {
  {
    std::lock_guard g(lock_);
    // Whichever thread drains the queue becomes the loop thread, so on_loop_thread answers for the
    // most recent caller of run_pending.
    loop_thread_ = std::this_thread::get_id();
  }
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard g(lock_);
      // Each task is taken out under the lock and run after the lock is released, so a task may
      // post more tasks or call the platform back. Tasks posted that way run in this same call,
      // which returns only once the queue is found empty.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // As the program's loop runs them: a task that throws is logged and the
    // rest still run.
    platform::run_loop_task(task);
  }
}

bool HeadlessPlatform::run_pending_for(std::chrono::milliseconds limit) {
  {
    std::unique_lock g(lock_);
    // Returns false when no task arrives within limit. For example, with an empty queue and a
    // limit of 100 ms, nothing runs and the call returns after 100 ms. When a task does arrive,
    // every queued task runs, including any that those tasks post.
    if (!posted_.wait_for(g, limit, [&] { return !tasks_.empty(); })) return false;
  }
  run_pending();
  return true;
}

bool HeadlessPlatform::wait_for_task(std::chrono::milliseconds limit) {
  std::unique_lock g(lock_);
  // Waits just as run_pending_for does but runs nothing, so the task stays queued for a later
  // drain.
  return posted_.wait_for(g, limit, [&] { return !tasks_.empty(); });
}

void HeadlessPlatform::fire_page_load(const std::string& webview, const std::string& url, bool finished) {
  {
    std::lock_guard g(lock_);
    // The window keeps the address only for a finished load of a window that exists. The window's
    // own handler is called first and then the hook, both after the lock is released.
    if (auto it = windows_.find(webview); it != windows_.end() && finished) it->second.url = url;
  }
  platform::PageLoad load{webview, url, finished};
  if (auto h = handlers_of(webview); h.page_load) h.page_load(load);
  if (hooks_.page_load) hooks_.page_load(load);
}

void HeadlessPlatform::fire_page_process_ended(const std::string& webview, platform::PageProcessEnd reason) {
  // Does nothing when build was given no such hook.
  if (hooks_.page_process_ended) hooks_.page_process_ended(platform::PageProcessEnded{webview, reason});
}

void HeadlessPlatform::fire_second_instance(const platform::SecondStart& start) {
  // Does nothing when build was given no such hook.
  if (hooks_.second_instance) hooks_.second_instance(start);
}

void HeadlessPlatform::fail_operation(const std::string& op, const std::string& text) {
  // The key is the operation name as each method looks it up, for example "create", "zoom",
  // "cookie" or "child_add", or the op name a record-based method passes. A later call for the
  // same name replaces the text, and nothing here ever clears an entry.
  std::lock_guard g(lock_);
  failing_[op] = text;
}

void HeadlessPlatform::throw_from(const std::string& op, const std::string& what) {
  std::lock_guard g(lock_);
  // Among the methods in this file, only window_info, open_desktop_probe and run_hot_key check
  // this map, under the names "window_info", "probe" and "hot_key".
  throwing_[op] = what;
}

void HeadlessPlatform::throw_if_asked(const std::string& op) const {
  std::string what;
  {
    std::lock_guard g(lock_);
    // The message is copied out under the lock, and the exception is thrown only after the lock is
    // released.
    auto it = throwing_.find(op);
    if (it == throwing_.end()) return;
    what = it->second;
  }
  throw std::runtime_error(what);
}

void HeadlessPlatform::forget_records() {
  // Clears only what tests read back. Windows, child web views, configured failures and queued
  // tasks are all kept.
  std::lock_guard g(lock_);
  ops_.clear();
  emitted_.clear();
  added_cookies_.clear();
  save_dialogs_.clear();
}

std::vector<std::string> HeadlessPlatform::ops() const {
  std::lock_guard g(lock_);
  return ops_;
}

std::vector<Emitted> HeadlessPlatform::emitted() const {
  std::lock_guard g(lock_);
  return emitted_;
}

const FakeWindow* HeadlessPlatform::window(const std::string& label) const {
  std::lock_guard g(lock_);
  auto it = windows_.find(label);
  // Returns the stored window itself rather than a copy, and the caller reads it after the lock
  // has been released.
  return it == windows_.end() ? nullptr : &it->second;
}

int HeadlessPlatform::run() {
  // Drains whatever is queued and returns. Unlike a real loop, it does not wait for quit, so
  // exit_code_ holds whatever value the last quit stored.
  run_pending();
  return exit_code_;
}

void HeadlessPlatform::quit(int code) {
  // Only records the code and the flag. Tasks still queued keep running, and run reports this code
  // when it returns.
  std::lock_guard g(lock_);
  exit_code_ = code;
  quit_called_ = true;
}

void HeadlessPlatform::post(std::function<void()> task) {
  {
    // The notification comes after the lock is released. It wakes run_pending_for and
    // wait_for_task, and any thread may post.
    std::lock_guard g(lock_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_all();
}

bool HeadlessPlatform::on_loop_thread() const {
  std::lock_guard g(lock_);
  return std::this_thread::get_id() == loop_thread_;
}

// The platform keeps a pointer to context, so the caller must keep the context alive. Windows are
// made in the configured order, and the first failure is returned before the setup hook runs.
Status HeadlessPlatform::build(const AppContext& context, platform::Hooks hooks) {
  context_ = &context;
  hooks_ = std::move(hooks);
  for (const auto& w : context.config.windows) {
    if (auto ok = create_window({w, {}, {}}); !ok) return ok;
  }
  if (hooks_.setup) hooks_.setup();
  return {};
}

Status HeadlessPlatform::create_window(const platform::WindowSettings& s) {
  std::lock_guard g(lock_);
  // The line is logged before the failure and duplicate checks, so a refused create still appears
  // in ops. Sizes are scaled by new_window_scale_ and truncated: 801 by 600 at a scale of 1.5
  // gives an inner and outer rect of 1201 by 900 at 0,0. Each window takes the next handle.
  ops_.push_back("create " + s.window.label);
  if (auto f = failing_.find("create"); f != failing_.end()) return fail(f->second);
  if (windows_.contains(s.window.label)) return fail("a window labelled " + s.window.label + " already exists");
  FakeWindow w;
  w.settings = s;
  w.info.title = s.window.title;
  w.info.visible = s.window.visible;
  w.info.decorated = s.window.decorations;
  w.info.resizable = s.window.resizable;
  w.info.always_on_top = s.window.always_on_top;
  w.info.scale = new_window_scale_;
  w.info.inner = {0, 0, static_cast<int>(s.window.width * new_window_scale_),
                  static_cast<int>(s.window.height * new_window_scale_)};
  w.info.outer = w.info.inner;
  w.handle = next_handle_++;
  w.focusable = s.window.focus;
  windows_[s.window.label] = std::move(w);
  return {};
}

bool HeadlessPlatform::window_exists(std::string_view label) const {
  std::lock_guard g(lock_);
  return windows_.contains(std::string(label));
}

std::vector<std::string> HeadlessPlatform::window_labels() const {
  std::lock_guard g(lock_);
  // The labels come out in the storage's own iteration order.
  std::vector<std::string> out;
  for (const auto& [l, w] : windows_) out.push_back(l);
  return out;
}

Result<platform::WindowInfo> HeadlessPlatform::window_info(std::string_view label) const {
  // The throw check runs before the lock is taken and before the label is looked up.
  throw_if_asked("window_info");
  std::lock_guard g(lock_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
  return it->second.info;
}

Status HeadlessPlatform::record(const std::string& op, std::string_view label,
                                const std::function<void(FakeWindow&)>& change) {
  // This is the shared path for window operations. The "op label" line is always logged, a
  // configured failure for op takes precedence over a missing window, and change runs with the
  // lock held, so it must not call the platform.
  std::lock_guard g(lock_);
  ops_.push_back(op + " " + std::string(label));
  if (auto f = failing_.find(op); f != failing_.end()) return fail(f->second);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
  change(it->second);
  return {};
}

Status HeadlessPlatform::show(std::string_view l) {
  // The op name "show" is the key that fail_operation uses for this method, and the same holds for
  // each record-based method below.
  return record("show", l, [](FakeWindow& w) { w.info.visible = true; });
}
Status HeadlessPlatform::hide(std::string_view l) {
  return record("hide", l, [](FakeWindow& w) { w.info.visible = false; });
}
Status HeadlessPlatform::close(std::string_view l) {
  // Closing a label that does not exist returns an error and sends no events. A second close of
  // the same window therefore fails once the first close has removed it.
  auto st = record("close", l, [](FakeWindow&) {});
  if (!st) return st;
  // As a close button would: the window's handler may keep it open.
  auto h = handlers_of(std::string(l));
  if (h.window_event && h.window_event(platform::WindowEvent::close_requested)) return st;
  {
    std::lock_guard g(lock_);
    windows_.erase(std::string(l));
  }
  if (h.window_event) h.window_event(platform::WindowEvent::destroyed);
  return st;
}
Status HeadlessPlatform::focus(std::string_view l) {
  return record("focus", l, [](FakeWindow& w) { w.info.focused = true; });
}
Status HeadlessPlatform::minimize(std::string_view l) {
  return record("minimize", l, [](FakeWindow& w) { w.info.minimized = true; });
}
Status HeadlessPlatform::unminimize(std::string_view l) {
  return record("unminimize", l, [](FakeWindow& w) { w.info.minimized = false; });
}
Status HeadlessPlatform::set_always_on_top(std::string_view l, bool on) {
  // This method logs and fails under the op name "always_on_top", not "set_always_on_top".
  return record("always_on_top", l, [on](FakeWindow& w) { w.info.always_on_top = on; });
}
Status HeadlessPlatform::set_title(std::string_view l, std::string_view t) {
  std::string title(t);
  return record("set_title", l, [title](FakeWindow& w) { w.info.title = title; });
}

Result<std::string> HeadlessPlatform::webview_url(std::string_view webview) const {
  // Logs nothing and checks no configured failure.
  std::lock_guard g(lock_);
  auto it = windows_.find(std::string(webview));
  if (it == windows_.end()) return fail("The window " + std::string(webview) + " does not exist.");
  return it->second.url;
}

Status HeadlessPlatform::navigate(std::string_view webview, std::string_view url) {
  std::string u(url);
  return record("navigate", webview, [u](FakeWindow& w) { w.url = u; });
}

Status HeadlessPlatform::load_html(std::string_view webview, std::string_view html) {
  std::string text(html);
  // Loading HTML also sets the window's address to about:blank.
  return record("load_html", webview, [text](FakeWindow& w) {
    w.html = text;
    w.url = "about:blank";
  });
}

Status HeadlessPlatform::emit(std::string_view window, std::string_view event, const json& payload) {
  std::lock_guard g(lock_);
  // An event for a missing window is dropped and still reported as a success. Emits are never
  // logged in ops; they are kept only in emitted_.
  if (!windows_.contains(std::string(window))) return {};
  emitted_.push_back({std::string(window), std::string(event), payload});
  return {};
}

std::string HeadlessPlatform::app_url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "vorq://app/" + std::string(path);
}

Status HeadlessPlatform::set_autostart(bool enabled) {
  std::lock_guard g(lock_);
  // The line is logged before the failure check, and a failure leaves the stored autostart value
  // unchanged.
  ops_.push_back(enabled ? "autostart on" : "autostart off");
  if (auto f = failing_.find("autostart"); f != failing_.end()) return fail(f->second);
  autostart_ = enabled;
  return {};
}

Result<bool> HeadlessPlatform::autostart_enabled() const {
  std::lock_guard g(lock_);
  return autostart_;
}

// ---- Opening files with the desktop ------------------------------------------
Status HeadlessPlatform::open_with_default_app(const std::string& path) {
  // Only logs the path, or fails under "open_file". Nothing is opened.
  std::lock_guard g(lock_);
  ops_.push_back("open_file " + path);
  if (auto f = failing_.find("open_file"); f != failing_.end()) return fail(f->second);
  return {};
}

// ---- Developer tools, keyboard shortcuts and tray ----------------------------
void HeadlessPlatform::set_cookies(const std::string& webview, std::vector<platform::NamedCookie> cookies) {
  // Replaces the whole list for that web view. cookies_for answers with this list.
  std::lock_guard g(lock_);
  cookies_[webview] = std::move(cookies);
}

int HeadlessPlatform::cookie_queries() const {
  std::lock_guard g(lock_);
  // Counts every cookies_for call, including calls that failed or were left unanswered.
  return cookie_queries_;
}

void HeadlessPlatform::never_answer_cookies() {
  std::lock_guard g(lock_);
  // From this point on, cookies_for keeps its callbacks in unanswered_cookie_queries_ and never
  // calls them.
  cookies_unanswered_ = true;
}

void HeadlessPlatform::set_devtools_windows(std::vector<std::uint64_t> ids) {
  std::lock_guard g(lock_);
  devtools_windows_ = std::move(ids);
}

bool HeadlessPlatform::fire_key_press(const platform::KeyPress& press) {
  // Returns false when no key_press hook was given.
  return hooks_.key_press ? hooks_.key_press(press) : false;
}

std::optional<platform::TraySpec> HeadlessPlatform::tray() const {
  std::lock_guard g(lock_);
  return tray_;
}

void HeadlessPlatform::cookies_for(std::string_view webview, std::string_view url,
                                   std::function<void(Result<std::vector<platform::NamedCookie>>)> done) {
  // The answer is chosen under the lock in this order: unanswered, configured failure, stored
  // cookies for the web view. A web view with no stored list gets a default-constructed Result.
  Result<std::vector<platform::NamedCookie>> answer;
  {
    std::lock_guard g(lock_);
    ++cookie_queries_;
    ops_.push_back("cookies_for " + std::string(webview) + " " + std::string(url));
    if (cookies_unanswered_) {
      unanswered_cookie_queries_.push_back(std::move(done));
      return;
    }
    if (auto f = failing_.find("cookies_for"); f != failing_.end())
      answer = fail(f->second);
    else if (auto it = cookies_.find(std::string(webview)); it != cookies_.end())
      answer = it->second;
  }
  // The answer is always posted, so done runs during a later drain and never inside this call.
  post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

Status HeadlessPlatform::show_inspector(std::string_view webview) {
  return record("show_inspector", webview, [](FakeWindow&) {});
}

Status HeadlessPlatform::close_inspector(std::string_view webview) {
  return record("close_inspector", webview, [](FakeWindow&) {});
}

std::vector<std::uint64_t> HeadlessPlatform::devtools_windows(std::string_view webview, std::string_view title_prefix) {
  // Returns the same configured list whatever web view or title prefix is given.
  std::lock_guard g(lock_);
  ops_.push_back("devtools_windows " + std::string(webview) + " " + std::string(title_prefix));
  return devtools_windows_;
}

void HeadlessPlatform::close_native_window(std::uint64_t id) {
  std::lock_guard g(lock_);
  // Only logs the id. The devtools_windows list is left unchanged.
  ops_.push_back("close_native_window " + std::to_string(id));
}

Status HeadlessPlatform::create_tray(platform::TraySpec spec) {
  // A failure leaves any earlier tray in place.
  std::lock_guard g(lock_);
  ops_.push_back("create_tray " + spec.id);
  if (auto f = failing_.find("create_tray"); f != failing_.end()) return fail(f->second);
  tray_ = std::move(spec);
  return {};
}


// ---- Web-view and window control ---------------------------------------------
Status HeadlessPlatform::set_zoom(std::string_view webview, double factor) {
  // The text is built before the lock is taken, for example "zoom main 1.5". The order of checks
  // is log, then configured failure, then missing window, and only after all three is the factor
  // stored.
  std::ostringstream text;
  text << "zoom " << webview << " " << factor;
  std::lock_guard g(lock_);
  ops_.push_back(text.str());
  if (auto f = failing_.find("zoom"); f != failing_.end()) return fail(f->second);
  if (!windows_.contains(std::string(webview))) return fail("The window " + std::string(webview) + " does not exist.");
  zoom_[std::string(webview)] = factor;
  return {};
}

Result<platform::NavigationState> HeadlessPlatform::navigation_state(std::string_view webview) const {
  std::lock_guard g(lock_);
  // A web view with no state set through set_navigation_state gets a default NavigationState.
  if (auto f = failing_.find("navigation_state"); f != failing_.end()) return fail(f->second);
  if (!windows_.contains(std::string(webview))) return fail("The window " + std::string(webview) + " does not exist.");
  auto it = navigation_.find(std::string(webview));
  return it == navigation_.end() ? platform::NavigationState{} : it->second;
}

// Back, forward and reload are only logged and checked, under the op names "back", "forward" and
// "reload".
Status HeadlessPlatform::go_back(std::string_view webview) { return record("back", webview, [](FakeWindow&) {}); }
Status HeadlessPlatform::go_forward(std::string_view webview) { return record("forward", webview, [](FakeWindow&) {}); }
Status HeadlessPlatform::reload(std::string_view webview) { return record("reload", webview, [](FakeWindow&) {}); }

Status HeadlessPlatform::protocol_call(std::string_view webview, std::string_view method, const json& params,
                                       std::function<void()> done) {
  std::lock_guard g(lock_);
  // The params are logged in their dump form. Failures here come from fail_protocol_method, keyed
  // by method, not from the failing_ map.
  ops_.push_back("protocol " + std::string(webview) + " " + std::string(method) + " " + params.dump());
  if (!windows_.contains(std::string(webview))) return fail("The window " + std::string(webview) + " does not exist.");
  if (auto f = failing_methods_.find(std::string(method)); f != failing_methods_.end()) return fail(f->second);
  if (hold_protocol_) {
    held_protocol_.push_back(std::move(done));
  } else {
    // The callback goes straight onto tasks_ rather than through post, because the lock is already
    // held here and post would take it again.
    tasks_.push_back(std::move(done));
    posted_.notify_all();
  }
  return {};
}

Status HeadlessPlatform::on_history_changed(std::string_view webview, std::function<void()> handler) {
  std::lock_guard g(lock_);
  ops_.push_back("history_handler " + std::string(webview));
  if (!windows_.contains(std::string(webview))) return fail("The window " + std::string(webview) + " does not exist.");
  // Handlers accumulate per web view, and nothing here removes them.
  history_handlers_[std::string(webview)].push_back(std::move(handler));
  return {};
}

Status HeadlessPlatform::maximize(std::string_view l) {
  return record("maximize", l, [](FakeWindow& w) { w.info.maximized = true; });
}
Status HeadlessPlatform::unmaximize(std::string_view l) {
  return record("unmaximize", l, [](FakeWindow& w) { w.info.maximized = false; });
}
Status HeadlessPlatform::set_fullscreen(std::string_view l, bool on) {
  auto st = record("fullscreen", l, [on](FakeWindow& w) { w.info.fullscreen = on; });
  std::lock_guard g(lock_);
  // The suffix is appended to the line that record just logged, giving for example "fullscreen
  // main on". This happens even when record failed, since record always logs.
  ops_.back() += on ? " on" : " off";
  return st;
}
Status HeadlessPlatform::set_background(std::string_view l, Rgba c) {
  auto st = record("background", l, [](FakeWindow&) {});
  std::lock_guard g(lock_);
  // The colour is only logged, never stored. For example, 255,0,0,255 gives "background main
  // 255,0,0,255".
  ops_.back() += " " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
  return st;
}

void HeadlessPlatform::set_navigation_state(const std::string& webview, platform::NavigationState state) {
  std::lock_guard g(lock_);
  navigation_[webview] = state;
}

void HeadlessPlatform::fire_history_changed(const std::string& webview) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard g(lock_);
    // The handlers are copied under the lock and called outside it, so a handler may register more
    // handlers. An unknown web view gets an empty entry and no calls.
    handlers = history_handlers_[webview];
  }
  for (auto& h : handlers) h();
}

void HeadlessPlatform::hold_protocol_calls(bool hold) {
  std::lock_guard g(lock_);
  // Turning the hold off affects only later calls. Callbacks already held stay held until
  // complete_protocol_call releases them.
  hold_protocol_ = hold;
}

bool HeadlessPlatform::complete_protocol_call() {
  std::lock_guard g(lock_);
  // Releases the oldest held callback into the task queue, where it runs on the next drain.
  // Returns false when nothing is held.
  if (held_protocol_.empty()) return false;
  tasks_.push_back(std::move(held_protocol_.front()));
  held_protocol_.pop_front();
  posted_.notify_all();
  return true;
}

void HeadlessPlatform::fail_protocol_method(const std::string& method, const std::string& text) {
  std::lock_guard g(lock_);
  // Failures are keyed by protocol method, and a later call for the same method replaces the text.
  failing_methods_[method] = text;
}

double HeadlessPlatform::zoom(const std::string& webview) const {
  std::lock_guard g(lock_);
  auto it = zoom_.find(webview);
  // A web view whose zoom was never set reports 1.0.
  return it == zoom_.end() ? 1.0 : it->second;
}

// ---- Main window: frame, cookies, history, downloads, addresses ------------
platform::WebViewHandlers HeadlessPlatform::handlers_of(const std::string& label) const {
  // Returns a copy, so the fire_ methods call the handlers after the lock is released. An unknown
  // label gets empty handlers.
  std::lock_guard g(lock_);
  auto it = windows_.find(label);
  return it == windows_.end() ? platform::WebViewHandlers{} : it->second.settings.handlers;
}

Status HeadlessPlatform::set_decorations(std::string_view l, bool on) {
  return record("decorations", l, [on](FakeWindow& w) { w.info.decorated = on; });
}

Status HeadlessPlatform::set_theme(std::string_view l, bool dark) {
  return record("theme", l, [dark](FakeWindow& w) { w.dark = dark; });
}

Status HeadlessPlatform::set_window_rect(std::string_view l, const platform::Rect& r) {
  return record("rect", l, [r](FakeWindow& w) {
    // The inner rect keeps its margins inside the frame. For example, with outer 0,0,800,630 and
    // inner 0,30,800,600, a new rect of 100,100,1000,700 gives an inner rect of 100,130,1000,670.
    w.info.inner = {r.x + (w.info.inner.x - w.info.outer.x), r.y + (w.info.inner.y - w.info.outer.y),
                    r.width - (w.info.outer.width - w.info.inner.width),
                    r.height - (w.info.outer.height - w.info.inner.height)};
    w.info.outer = r;
  });
}

Result<platform::Rect> HeadlessPlatform::work_area(std::string_view l) const {
  std::lock_guard g(lock_);
  if (!windows_.contains(std::string(l))) return fail("The window " + std::string(l) + " does not exist.");
  // Returns the same work_area_rect for every window that exists.
  return work_area_rect;
}

void HeadlessPlatform::set_cookie(std::string_view webview, const platform::Cookie& cookie,
                                  std::function<void(Status)> done) {
  Status st;
  {
    std::lock_guard g(lock_);
    ops_.push_back("cookie " + std::string(webview));
    // The order of checks is configured failure, then missing web view. Only a success is added to
    // added_cookies_.
    if (auto f = failing_.find("cookie"); f != failing_.end()) {
      st = fail(f->second);
    } else if (!windows_.contains(std::string(webview))) {
      st = fail("The window " + std::string(webview) + " does not exist.");
    } else {
      added_cookies_.emplace_back(std::string(webview), cookie);
    }
  }
  // The status is always delivered through post, so done runs on a later drain.
  post([done = std::move(done), st] { done(st); });
}

Result<std::optional<std::string>> HeadlessPlatform::run_save_dialog(std::string_view owner,
                                                                     const platform::SaveDialog& dialog) {
  // The call is synchronous. After logging and recording the dialog, it returns save_dialog_answer
  // as it stands, and queues nothing.
  std::lock_guard g(lock_);
  ops_.push_back("save_dialog " + std::string(owner));
  if (auto f = failing_.find("save_dialog"); f != failing_.end()) return fail(f->second);
  save_dialogs_.emplace_back(std::string(owner), dialog);
  return save_dialog_answer;
}

std::optional<std::string> HeadlessPlatform::downloads_folder() const {
  std::lock_guard g(lock_);
  return downloads;
}

std::optional<std::string> HeadlessPlatform::home_folder() const {
  std::lock_guard g(lock_);
  return home;
}

void HeadlessPlatform::open_uri(const std::string& uri) {
  std::lock_guard g(lock_);
  ops_.push_back("open_uri " + uri);
}

platform::Status HeadlessPlatform::restart(const std::string& program) {
  std::lock_guard g(lock_);
  ops_.push_back("restart " + program);
  if (auto f = failing_.find("restart"); f != failing_.end()) return fail(f->second);
  return {};
}

bool HeadlessPlatform::fire_navigation(const std::string& webview, const std::string& url) {
  auto h = handlers_of(webview);
  // A web view with no navigation handler allows every navigation. Otherwise the handler's answer
  // decides.
  return !h.navigation || h.navigation(url);
}

void HeadlessPlatform::fire_new_window(const std::string& webview, const std::string& url) {
  if (auto h = handlers_of(webview); h.new_window) h.new_window(url);
}

platform::DownloadDecision HeadlessPlatform::fire_download(const std::string& webview,
                                                           const platform::DownloadRequest& request) {
  auto h = handlers_of(webview);
  // Returns a default DownloadDecision when no handler is set.
  return h.download ? h.download(request) : platform::DownloadDecision{};
}

bool HeadlessPlatform::fire_window_event(const std::string& label, platform::WindowEvent event) {
  auto h = handlers_of(label);
  // Returns false when there is no handler, so a close is never kept back.
  return h.window_event && h.window_event(event);
}

void HeadlessPlatform::change_window(const std::string& label, const std::function<void(FakeWindow&)>& change) {
  std::lock_guard g(lock_);
  // change runs with the lock held. An unknown label is ignored silently.
  if (auto it = windows_.find(label); it != windows_.end()) change(it->second);
}

std::vector<std::pair<std::string, platform::Cookie>> HeadlessPlatform::added_cookies() const {
  std::lock_guard g(lock_);
  return added_cookies_;
}

std::vector<std::pair<std::string, platform::SaveDialog>> HeadlessPlatform::save_dialogs() const {
  std::lock_guard g(lock_);
  return save_dialogs_;
}

// ---- In-app browser: a child web view of a window ---------------------------

namespace {
// Formats a rect as x,y,width,height. For example, 10,20,300,400 gives "10,20,300,400".
std::string rect_text(const platform::Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," + std::to_string(r.height);
}
}  // namespace

Result<std::string> HeadlessPlatform::local_data_dir() const {
  std::lock_guard g(lock_);
  // Can fail under "local_data_dir", while local_cache_dir has no failure check.
  if (auto f = failing_.find("local_data_dir"); f != failing_.end()) return fail(f->second);
  return data_dir;
}

Result<std::string> HeadlessPlatform::local_cache_dir() const {
  std::lock_guard g(lock_);
  return cache_dir;
}

Status HeadlessPlatform::add_child_webview(const platform::ChildWebView& spec) {
  std::lock_guard g(lock_);
  // The order of checks is log, configured failure, duplicate label, then missing parent window.
  // The child is stored under its own label, separately from the windows.
  ops_.push_back("child_add " + spec.label + " " + rect_text(spec.bounds) + " " + spec.url);
  if (auto f = failing_.find("child_add"); f != failing_.end()) return fail(f->second);
  if (children_.contains(spec.label)) return fail("a web view labelled " + spec.label + " already exists");
  if (!windows_.contains(spec.parent)) return fail("The window " + spec.parent + " does not exist.");
  children_[spec.label] = FakeChild{spec, true, spec.url == "about:blank" ? "about:blank" : spec.url, {}};
  return {};
}

bool HeadlessPlatform::child_webview_exists(std::string_view label) const {
  std::lock_guard g(lock_);
  return children_.contains(std::string(label));
}

Status HeadlessPlatform::record_child(const std::string& op, std::string_view label, const std::string& detail,
                                      const std::function<void(FakeChild&)>& change) {
  std::lock_guard g(lock_);
  // Works like record, but for child web views. The detail is appended only when it is not empty,
  // and change may be empty for operations that change nothing.
  ops_.push_back(op + " " + std::string(label) + (detail.empty() ? "" : " " + detail));
  if (auto f = failing_.find(op); f != failing_.end()) return fail(f->second);
  auto it = children_.find(std::string(label));
  if (it == children_.end()) return fail("The web view " + std::string(label) + " does not exist.");
  if (change) change(it->second);
  return {};
}

Status HeadlessPlatform::set_child_bounds(std::string_view label, const platform::Rect& bounds) {
  return record_child("child_bounds", label, rect_text(bounds), [&](FakeChild& c) { c.spec.bounds = bounds; });
}
Status HeadlessPlatform::show_child(std::string_view label) {
  return record_child("child_show", label, "", [](FakeChild& c) { c.visible = true; });
}
Status HeadlessPlatform::hide_child(std::string_view label) {
  return record_child("child_hide", label, "", [](FakeChild& c) { c.visible = false; });
}
Status HeadlessPlatform::close_child(std::string_view label) {
  // The child is erased only when the status succeeds. Unlike end_child, this calls no gone
  // handler.
  auto st = record_child("child_close", label, "", {});
  if (st) {
    std::lock_guard g(lock_);
    children_.erase(std::string(label));
  }
  return st;
}
Status HeadlessPlatform::child_navigate(std::string_view label, std::string_view url) {
  // The url view is used only within this call, under the lock, before the method returns.
  return record_child("child_navigate", label, std::string(url), [&](FakeChild& c) { c.url = std::string(url); });
}
Status HeadlessPlatform::child_reload(std::string_view label) { return record_child("child_reload", label, "", {}); }
Status HeadlessPlatform::child_evaluate(std::string_view label, std::string_view script) {
  return record_child("child_eval", label, std::string(script), {});
}

Result<std::string> HeadlessPlatform::child_url(std::string_view label) const {
  std::lock_guard g(lock_);
  if (auto f = failing_.find("child_url"); f != failing_.end()) return fail(f->second);
  auto it = children_.find(std::string(label));
  if (it == children_.end()) return fail("The web view " + std::string(label) + " does not exist.");
  return it->second.url;
}

Result<platform::NavigationState> HeadlessPlatform::child_navigation_state(std::string_view label) const {
  std::lock_guard g(lock_);
  if (auto f = failing_.find("child_navigation_state"); f != failing_.end()) return fail(f->second);
  auto it = children_.find(std::string(label));
  if (it == children_.end()) return fail("The web view " + std::string(label) + " does not exist.");
  return it->second.navigation;
}

// Returns a copy taken under the lock, or nullopt for an unknown label.
std::optional<HeadlessPlatform::FakeChild> HeadlessPlatform::child(const std::string& label) const {
  std::lock_guard g(lock_);
  auto it = children_.find(label);
  if (it == children_.end()) return std::nullopt;
  return it->second;
}

void HeadlessPlatform::change_child(const std::string& label, const std::function<void(FakeChild&)>& change) {
  std::lock_guard g(lock_);
  if (auto it = children_.find(label); it != children_.end()) change(it->second);
}

platform::ChildWebViewHandlers HeadlessPlatform::child_handlers(const std::string& label) const {
  std::lock_guard g(lock_);
  auto it = children_.find(label);
  return it == children_.end() ? platform::ChildWebViewHandlers{} : it->second.spec.handlers;
}

// This is the child's end from the child's side. The record is erased first, and then gone runs
// after the lock is released. An unknown label does nothing.
void HeadlessPlatform::end_child(const std::string& label) {
  std::function<void()> gone;
  {
    std::lock_guard g(lock_);
    auto it = children_.find(label);
    if (it == children_.end()) return;
    gone = it->second.spec.handlers.gone;
    children_.erase(it);
  }
  if (gone) gone();
}

// ---- Restart flow: placing a new window ---------------------------------------

Status HeadlessPlatform::move_window(std::string_view l, double x, double y) {
  // The coordinates are logical. They are multiplied by the window's scale and truncated, and the
  // inner rect moves to the same point. For example, at a scale of 2, moving to 10.5,20 gives
  // outer 21,40 and logs "move label 10.5,20".
  std::ostringstream where;
  where << x << "," << y;
  auto st = record("move", l, [x, y](FakeWindow& w) {
    w.info.outer.x = static_cast<int>(x * w.info.scale);
    w.info.outer.y = static_cast<int>(y * w.info.scale);
    w.info.inner.x = w.info.outer.x;
    w.info.inner.y = w.info.outer.y;
  });
  std::lock_guard g(lock_);
  ops_.back() += " " + where.str();
  return st;
}

}  // namespace vorq::testing

namespace vorq::testing {

// ---- Companion window: handle, input, drag, monitors, pointer, hot key -----
namespace {

// Answers desktop queries by reading the platform's windows and pointer through a reference, so
// the probe must not outlive the platform. A handle that matches no window reads as gone, with no
// rect and a scale of 1.0.
class HeadlessProbe final : public platform::DesktopProbe {
 public:
  explicit HeadlessProbe(const HeadlessPlatform& p) : p_(p) {}
  std::optional<platform::PointerState> pointer() override { return p_.pointer_for_probe(); }
  platform::NativeWindowState window_state(std::uint64_t handle) override {
    auto w = p_.window_by_handle(handle);
    if (!w) return platform::NativeWindowState::gone;
    return w->visible ? platform::NativeWindowState::shown : platform::NativeWindowState::hidden;
  }
  std::optional<platform::Rect> window_rect(std::uint64_t handle) override {
    auto w = p_.window_by_handle(handle);
    if (!w) return std::nullopt;
    return w->outer;
  }
  double window_scale(std::uint64_t handle) override {
    auto w = p_.window_by_handle(handle);
    return w ? w->scale : 1.0;
  }

 private:
  const HeadlessPlatform& p_;
};

}  // namespace

Result<std::uint64_t> HeadlessPlatform::native_handle(std::string_view l) {
  std::uint64_t handle = 0;
  // The handle is read inside the change, under the lock. On failure, only the error text is
  // carried over into the Result.
  auto st = record("native_handle", l, [&handle](FakeWindow& w) { handle = w.handle; });
  if (!st) return fail(st.error());
  return handle;
}

Status HeadlessPlatform::set_focusable(std::string_view l, bool on) {
  auto st = record("focusable", l, [on](FakeWindow& w) { w.focusable = on; });
  std::lock_guard g(lock_);
  ops_.back() += on ? " on" : " off";
  return st;
}

Status HeadlessPlatform::set_click_through(std::string_view l, bool on) {
  // The suffix is appended to the line record just logged, even when record failed, giving for
  // example "click_through main on".
  auto st = record("click_through", l, [on](FakeWindow& w) { w.click_through = on; });
  std::lock_guard g(lock_);
  ops_.back() += on ? " on" : " off";
  return st;
}

Status HeadlessPlatform::begin_move_drag(std::string_view l) { return record("move_drag", l, [](FakeWindow&) {}); }

Status HeadlessPlatform::set_outer_position(std::string_view l, int x, int y) {
  // The inner rect moves by the same amount as the outer one, so the frame offset is kept. For
  // example, outer 0,0 with inner 0,30 moved to 100,50 gives inner 100,80.
  auto st = record("position", l, [x, y](FakeWindow& w) {
    w.info.inner.x += x - w.info.outer.x;
    w.info.inner.y += y - w.info.outer.y;
    w.info.outer.x = x;
    w.info.outer.y = y;
  });
  std::lock_guard g(lock_);
  ops_.back() += " " + std::to_string(x) + "," + std::to_string(y);
  return st;
}

Result<std::vector<platform::Monitor>> HeadlessPlatform::monitors() {
  std::lock_guard g(lock_);
  // The call is logged before the failure check, and it returns a copy of the list given to
  // set_monitors.
  ops_.push_back("monitors");
  if (auto f = failing_.find("monitors"); f != failing_.end()) return fail(f->second);
  return monitors_;
}

Result<std::unique_ptr<platform::DesktopProbe>> HeadlessPlatform::open_desktop_probe() {
  // The throw check comes before the failure check. The probe it returns holds a reference to this
  // platform.
  throw_if_asked("probe");
  {
    std::lock_guard g(lock_);
    if (auto f = failing_.find("probe"); f != failing_.end()) return fail(f->second);
  }
  return std::unique_ptr<platform::DesktopProbe>(new HeadlessProbe(*this));
}

Status HeadlessPlatform::run_hot_key(const platform::HotKey&, std::function<void()>) {
  {
    std::lock_guard g(lock_);
    // The call is logged before the throw check, so wait_for_hot_key_call sees it even when it
    // throws. The callback is never called, and the result is hot_key_answer.
    ops_.push_back("hot_key");
  }
  throw_if_asked("hot_key");
  std::lock_guard g(lock_);
  return hot_key_answer;
}

void HeadlessPlatform::wait_for_hot_key_call() const {
  // Polls every millisecond, up to 5000 times, for a logged "hot_key" line. It returns the same
  // way whether or not the call came, so the test has to check ops itself.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard g(lock_);
      if (std::find(ops_.begin(), ops_.end(), "hot_key") != ops_.end()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HeadlessPlatform::set_monitors(std::vector<platform::Monitor> monitors) {
  std::lock_guard g(lock_);
  monitors_ = std::move(monitors);
}

void HeadlessPlatform::set_pointer(std::optional<platform::PointerState> pointer) {
  std::lock_guard g(lock_);
  pointer_ = pointer;
}

void HeadlessPlatform::set_new_window_scale(double scale) {
  std::lock_guard g(lock_);
  // Applies only to windows created after this call.
  new_window_scale_ = scale;
}

std::optional<platform::PointerState> HeadlessPlatform::pointer_for_probe() const {
  std::lock_guard g(lock_);
  return pointer_;
}

std::optional<platform::WindowInfo> HeadlessPlatform::window_by_handle(std::uint64_t handle) const {
  std::lock_guard g(lock_);
  // Does a linear search and returns a copy of the info. Each create_window takes a new handle
  // from next_handle_.
  for (const auto& [label, w] : windows_)
    if (w.handle == handle) return w.info;
  return std::nullopt;
}

}  // namespace vorq::testing
