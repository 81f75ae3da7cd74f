/*
 * Carries out the page's web: commands on one child web view labelled kWebLabel, and handles that
 * view's events. Commands run off the event-loop thread and hand each platform call to the loop
 * through call_on_loop with a time limit, while the view's handlers already run on the loop and
 * call the platform directly. Shared state lives in web_state(app): crashed and loading are
 * atomics, and title is guarded by title_lock. Each handler updates that state and then calls
 * publish_web_state. create_browser writes the DevTools port file before adding the view; a failed
 * add, web:close and on_web_browser_gone delete it.
 */
#include "features/web/in_app_browser.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/command_answers.h"
#include "core/shell_log.h"
#include "features/web/web_checks.h"
#include "features/web/web_port.h"
#include "platform/loop_call.h"
#include "platform/threads.h"

namespace vorq {

// Raised before start_thread is called, so a publisher counts even before its thread has begun to
// run.
std::atomic<int> web_state_publishers{0};

namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Result;
using platform::Status;

constexpr auto kCallLimit = 30s;
// Creating the browser starts a process of its own; the wait is long, but
// bounded, so a command never hangs its page.
constexpr auto kCreateLimit = 120s;
// Kept short because web_state_payload runs on every publish; a read that times out leaves the
// history flags false and the url empty.
constexpr auto kStateLimit = 2s;

// A platform operation on the event-loop thread; its failure, or the loop's.
// `fn` may run after a time-out, so it holds copies, never references to the
// caller's locals.
template <class Fn>
Status on_loop(App& app, Fn fn, std::chrono::milliseconds limit = kCallLimit) {
  // There are two layers of failure here: done fails when the loop call itself fails or times out,
  // and otherwise *done is the operation's own Status.
  auto done = platform::call_on_loop(app.platform, std::move(fn), limit);
  if (!done) return fail(done.error());
  return *done;
}

// Commands that return no data answer null on success and the error text on failure.
Result<json> answer(const Status& st) {
  if (!st) return fail(st.error());
  return json(nullptr);
}

// A loop call that fails or times out counts as no browser, so commands then answer
// kBrowserNotOpen rather than the loop's error.
bool browser_exists(App& app) {
  auto& p = app.platform;
  auto exists = platform::call_on_loop(p, [&p] { return p.child_webview_exists(kWebLabel); }, kCallLimit);
  return exists && *exists;
}

// The `url` member of an argument when it is a text; empty otherwise.
std::string url_text(const json& arg) {
  if (!arg.is_object()) return {};
  auto it = arg.find("url");
  if (it == arg.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The handlers hold app by reference, so app must outlive the view. Navigation is judged by scheme
// alone; new_window and download return the decision the view acts on.
platform::ChildWebViewHandlers browser_handlers(App& app) {
  platform::ChildWebViewHandlers h;
  h.navigation = [](const std::string& url) { return is_browsable_scheme(url); };
  h.new_window = [&app](const platform::PopupRequest& r) { return on_web_new_window(app, r); };
  h.page_load = [&app](const platform::PageLoad& load) { on_web_page_load(app, load); };
  h.title_changed = [&app](const std::string& title) { on_web_title_changed(app, title); };
  h.process_ended = [&app](const std::string&) { on_web_process_ended(app); };
  h.gone = [&app] { on_web_browser_gone(app); };
  h.download = [&app](const platform::DownloadRequest& r) { return on_web_download(app, r); };
  return h;
}

// The main window is checked on the loop first because the browser is its child. Data and cache
// each get a web-browser subfolder, which gives the browser a profile of its own.
Result<json> create_browser(App& app, const platform::Rect& rect, const std::string& address) {
  auto& p = app.platform;
  auto main = platform::call_on_loop(p, [&p] { return p.window_exists("main"); }, kCallLimit);
  if (!main) return fail(main.error());
  if (!*main) return fail(std::string(kMainClosed));
  auto data = p.local_data_dir();
  if (!data) return fail(data.error());
  auto cache = p.local_cache_dir();
  if (!cache) return fail(cache.error());

  platform::ChildWebView spec;
  spec.label = kWebLabel;
  spec.parent = "main";
  spec.bounds = rect;
  // about:blank stands in for no address, and web_state_payload reports it as an empty url.
  spec.url = address.empty() ? "about:blank" : address;
  spec.data_dir = (fs::path(*data) / "web-browser").string();
  spec.cache_dir = (fs::path(*cache) / "web-browser").string();
  spec.inspector_port = free_loopback_port();
  spec.handlers = browser_handlers(app);
  fs::path port_file = web_port_file(app);
  // When no free port is found, no inspector port is set and no file is written.
  if (spec.inspector_port) write_web_port_file(port_file, static_cast<long>(getpid()), *spec.inspector_port);

  // spec is captured by copy, as on_loop requires, and the wait uses the long kCreateLimit.
  Status added = on_loop(app, [&p, spec] { return p.add_child_webview(spec); }, kCreateLimit);
  if (!added) {
    // A published port with no browser behind it could be taken by anyone.
    if (spec.inspector_port) delete_web_port_file(port_file);
    return fail("The browser could not open (" + added.error() + ").");
  }
  // A freshly created page has not crashed, so a flag left from an earlier browser is cleared.
  web_state(app).crashed.store(false);
  return json(nullptr);
}

// The bounds are checked first and then the url, if one is given, so a bad argument fails before
// anything on screen changes.
Result<json> show_browser(App& app, const json& arg, bool exists) {
  auto& p = app.platform;
  auto rect = parse_web_bounds(app, arg);
  if (!rect) return fail(rect.error());
  std::string address;
  if (std::string text = url_text(arg); !text.empty()) {
    auto url = parse_web_address(text);
    if (!url) return fail(url.error());
    address = url->text;
  }
  if (exists) {
    // An existing browser is moved and shown. After that it is navigated when an address is given,
    // or reloaded when its page had crashed.
    if (auto st = on_loop(app, [&p, rect] { return p.set_child_bounds(kWebLabel, *rect); }); !st) return fail(st.error());
    if (auto st = on_loop(app, [&p] { return p.show_child(kWebLabel); }); !st) return fail(st.error());
    if (!address.empty()) {
      if (auto st = on_loop(app, [&p, address] { return p.child_navigate(kWebLabel, address); }); !st)
        return fail(st.error());
    } else if (web_state(app).crashed.load()) {
      // Shown again after its page's process ended: the page comes back.
      if (auto st = on_loop(app, [&p] { return p.child_reload(kWebLabel); }); !st) return fail(st.error());
    }
  } else if (auto created = create_browser(app, *rect, address); !created) {
    return created;
  }
  // This publishes for other listeners and also answers the caller with its own fresh payload.
  publish_web_state(app);
  return web_state_payload(app);
}

}  // namespace

fs::path web_port_file(App& app) { return shell_state(app).project_dir / "data" / "code" / "desktop-web.json"; }

// The zoom is copied under zoom_lock and the lock is released before parsing. For example, x 10
// and w 300 at zoom 1.25 give 12.5 and 375, which rect() rounds to 13 and 375.
Result<platform::Rect> parse_web_bounds(App& app, const json& arg) {
  Shell& shell = shell_state(app);
  double zoom = 1.0;
  {
    std::lock_guard hold(shell.zoom_lock);
    zoom = shell.zoom;
  }
  auto bounds = parse_web_bounds(arg, zoom);
  if (!bounds) return fail(bounds.error());
  return bounds->rect();
}

Result<json> run_web_command(App& app, std::string_view id, const json& arg) {
  auto& p = app.platform;
  // Existence is asked once for every command, including the ones that don't use it.
  bool exists = browser_exists(app);
  if (id == "web:show") return show_browser(app, arg, exists);
  if (id == "web:go") {
    // The address is checked before existence, so a bad address fails with its own text even when
    // no browser is open.
    auto url = parse_web_address(url_text(arg));
    if (!url) return fail(url.error());
    if (!exists) return fail(std::string(kBrowserNotOpen));
    return answer(on_loop(app, [&p, url] { return p.child_navigate(kWebLabel, url->text); }));
  }
  if (id == "web:back" || id == "web:forward") {
    if (!exists) return fail(std::string(kBrowserNotOpen));
    // Back and forward run as script in the page's own history.
    std::string script = id == "web:back" ? "history.back()" : "history.forward()";
    return answer(on_loop(app, [&p, script] { return p.child_evaluate(kWebLabel, script); }));
  }
  if (id == "web:reload") {
    if (!exists) return fail(std::string(kBrowserNotOpen));
    return answer(on_loop(app, [&p] { return p.child_reload(kWebLabel); }));
  }
  if (id == "web:bounds") {
    // With no browser, a bounds change has nothing to move and answers null rather than failing.
    if (!exists) return json(nullptr);
    auto rect = parse_web_bounds(app, arg);
    if (!rect) return fail(rect.error());
    return answer(on_loop(app, [&p, rect] { return p.set_child_bounds(kWebLabel, *rect); }));
  }
  if (id == "web:hide") {
    hide_web_view(app);
    return json(nullptr);
  }
  if (id == "web:close") {
    if (exists) {
      // A close that fails keeps the crashed flag. The port file is deleted even when no browser
      // existed.
      if (auto st = on_loop(app, [&p] { return p.close_child(kWebLabel); }); !st) return fail(st.error());
      web_state(app).crashed.store(false);
    }
    delete_web_port_file(web_port_file(app));
    return json(nullptr);
  }
  // Unknown ids fall through to null.
  if (id == "web:state") return web_state_payload(app);
  return json(nullptr);
}

json web_state_payload(App& app) {
  auto& p = app.platform;
  if (!browser_exists(app)) return json{{"open", false}};
  auto navigation = platform::call_on_loop(p, [&p] { return p.child_navigation_state(kWebLabel); }, kStateLimit);
  platform::NavigationState history;
  // navigation has two layers, the loop call and the view's own answer; either one missing leaves
  // both history flags false.
  if (navigation && *navigation) history = **navigation;
  auto read = platform::call_on_loop(p, [&p] { return p.child_url(kWebLabel); }, kStateLimit);
  std::string url = read && *read ? **read : "";
  if (url == "about:blank") url.clear();
  Web& web = web_state(app);
  std::string title;
  {
    std::lock_guard hold(web.title_lock);
    title = web.title;
  }
  json state{{"can_back", history.can_go_back},
             {"can_forward", history.can_go_forward},
             {"loading", web.loading.load()},
             {"open", true},
             {"title", title},
             {"url", url}};
  // Only while it is so: the page shows nothing until web:reload or web:show.
  if (web.crashed.load()) state["crashed"] = true;
  return state;
}

void publish_web_state(App& app) {
  ++web_state_publishers;
  // The payload is built on the new thread because it waits on the loop; the emit itself is posted
  // back to the loop. app is captured by reference.
  platform::start_thread("the in-app browser's state publisher", [&app] {
    json payload = web_state_payload(app);
    auto& p = app.platform;
    p.post([&p, payload = std::move(payload)] { (void)p.emit("main", "desktop:web", payload); });
    // Lowered once the emit is posted, not once it has run; the emit's own result is discarded.
    --web_state_publishers;
  });
}

void hide_web_view(App& app) {
  auto& p = app.platform;
  (void)platform::call_on_loop(
      p,
      [&p] {
        // Existence is checked inside the same loop call as the hide, so the hide runs only while
        // the view is there.
        if (p.child_webview_exists(kWebLabel)) (void)p.hide_child(kWebLabel);
      },
      kCallLimit);
}

void on_web_page_load(App& app, const platform::PageLoad& load) {
  // A load that is starting clears crashed, while a finished one leaves it alone; loading is true
  // until the load finishes.
  if (!load.finished) web_state(app).crashed.store(false);
  web_state(app).loading.exchange(!load.finished);
  publish_web_state(app);
}

void on_web_title_changed(App& app, const std::string& title) {
  Web& web = web_state(app);
  {
    std::lock_guard hold(web.title_lock);
    web.title = title;
  }
  publish_web_state(app);
}

void on_web_process_ended(App& app) {
  Web& web = web_state(app);
  // No load will finish after the process ends, so loading is cleared along with setting crashed.
  web.crashed.store(true);
  web.loading.store(false);
  publish_web_state(app);
}

void on_web_browser_gone(App& app) {
  // With no browser there is nothing crashed, and the next web:show creates a new one.
  web_state(app).crashed.store(false);
  // Nothing listens on the published port any more, and another program
  // could take it.
  delete_web_port_file(web_port_file(app));
  publish_web_state(app);
}

bool on_web_new_window(App& app, const platform::PopupRequest& request) {
  auto& p = app.platform;
  // This runs on the loop thread, so the platform is called directly.
  switch (new_window_action(request, p.child_webview_exists(kWebLabel))) {
    case NewWindowAction::allow:
      return true;
    case NewWindowAction::open_here:
      (void)p.child_navigate(kWebLabel, request.url);
      return false;
    case NewWindowAction::deny:
      return false;
  }
  // Any value outside the three cases is denied.
  return false;
}

platform::DownloadDecision on_web_download(App& app, const platform::DownloadRequest& request) {
  // The folder is looked at for each download: it may have been removed, or
  // replaced, since the last one.
  auto folder = app.platform.downloads_folder();
  // ready starts out failed and is replaced only when the folder is known.
  platform::Status ready = fail("the Downloads folder is not known");
  if (folder) ready = ensure_download_folder(*folder, app.platform.home_folder());
  std::string destination;
  if (ready) {
    // symlink_status is used so that a dangling link counts as taken. Any error other than
    // not_found also counts as taken, so that name is skipped.
    destination = web_download_destination(fs::path(*folder), request.proposed, [](const fs::path& path) {
      std::error_code ec;
      return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    });
    // An empty destination also covers the case where every numbered name up to 9999 is taken.
    if (destination.empty()) ready = fail("it has no usable file name");
  }
  if (!ready) {
    append_shell_log(shell_state(app).project_dir,
                     "In-app browser: the download \"" + request.proposed + "\" was cancelled: " + ready.error() + ".");
    // The download is cancelled with no path.
    return platform::DownloadDecision{false, {}};
  }
  return platform::DownloadDecision{true, destination};
}

}  // namespace vorq
