// Window, main web view and editing commands.
#include "commands/commands.h"
#include "core/desktop_state.h"
#include "core/main_webview.h"

namespace vorq {
namespace {

// A status becomes the answer a page sees: null on success, or the status's error text as a
// failure.
platform::Result<json> answer(const platform::Status& s) {
  if (!s) return platform::fail(s.error());
  return json(nullptr);
}

// Whether a window is maximised or full screen; a question that fails counts
// as false.
platform::WindowInfo info_or_default(App& app, const std::string& label) {
  auto& p = app.platform;
  // Both ways of failing give a default WindowInfo: the loop call timing out after kWindowLimit
  // (outer result), or the question itself failing (inner result).
  auto info = platform::call_on_loop(p, [&p, label] { return p.window_info(label); }, kWindowLimit);
  if (info && *info) return **info;
  return {};
}

}  // namespace

// The three window operations act on the caller's own window and run before the main-window check.
// A logs window can therefore minimise or close itself even while main is closed.
platform::Result<json> window_command(const CommandCall& c) {
  auto& p = c.app.platform;
  const std::string& calling = c.caller.window;
  if (c.id == "window:minimize") return loop_status(c.app, [&p, calling] { return p.minimize(calling); });
  if (c.id == "window:close") return loop_status(c.app, [&p, calling] { return p.close(calling); });
  if (c.id == "window:toggle-maximize") {
    // A failed question counts as not maximised, so the toggle then maximises.
    bool maximized = info_or_default(c.app, calling).maximized;
    auto r = loop_status(c.app, [&p, calling, maximized] { return maximized ? p.unmaximize(calling) : p.maximize(calling); });
    // Scheduled whether or not the operation succeeded, unlike view:fullscreen below, which
    // publishes only on success.
    schedule_desktop_state(c.app);
    return r;
  }

  // Every id below this point needs the main window; without it the command fails here, before its
  // own id is looked at.
  auto main = main_window_or_error(c.app);
  if (!main) return platform::fail(main.error());
  if (c.id == "window:state") return desktop_state_payload(c.app).to_json();
  if (c.id == "view:fullscreen") {
    // Acts on the window "main" whatever window called; the new value is the inverse of the one
    // just read.
    bool fullscreen = info_or_default(c.app, "main").fullscreen;
    auto r = loop_status(c.app, [&p, fullscreen] { return p.set_fullscreen("main", !fullscreen); });
    if (r) schedule_desktop_state(c.app);
    return r;
  }
  return json(nullptr);
}

// Every branch acts on the main web view, and the main window must exist before any of them runs.
platform::Result<json> main_view_command(const CommandCall& c) {
  auto main = main_window_or_error(c.app);
  if (!main) return platform::fail(main.error());
  auto& p = c.app.platform;
  if (c.id == "nav:back") return answer(main_history_step(c.app, false));
  if (c.id == "nav:forward") return answer(main_history_step(c.app, true));
  // zoom_main gets +1 for zoom-in, -1 for zoom-out and 0 for reset.
  if (c.id == "view:zoom-in") return answer(zoom_main(c.app, +1));
  if (c.id == "view:zoom-out") return answer(zoom_main(c.app, -1));
  if (c.id == "view:zoom-reset") return answer(zoom_main(c.app, 0));
  if (c.id == "dev:reload") return loop_status(c.app, [&p] { return p.reload("main"); });
  // Shared by both calls below. clear-cache runs the cache clear first and then this reload, in
  // that order, so the reload does not reuse cached files.
  const DevtoolsCall reload{"Page.reload", R"({"ignoreCache":true})"};
  if (c.id == "dev:force-reload") return answer(run_devtools_calls(c.app, "main", {reload}));
  if (c.id == "dev:clear-cache") return answer(run_devtools_calls(c.app, "main", {{"Network.clearBrowserCache", "{}"}, reload}));
  return json(nullptr);
}

platform::Result<json> editing_command(const CommandCall& c) {
  // Maps each command id to the editing name that is sent to the caller's own web view, not to
  // main; this is why a logs window can use them.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"edit:undo", "undo"}, {"edit:redo", "redo"},   {"edit:cut", "cut"},
      {"edit:copy", "copy"}, {"edit:paste", "paste"}, {"edit:select-all", "selectAll"},
  };
  for (const auto& [id, name] : kNames) {
    if (id == c.id) return answer(send_editing_command(c.app, c.caller.webview, name));
  }
  // An id outside the six names answers null.
  return json(nullptr);
}

}  // namespace vorq
