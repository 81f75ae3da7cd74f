// Control of the main window's web view (zoom, history, reloads, editing)
// and of any web view through protocol call lists.
//
// Everything here may be called from any thread: work on the web view is
// posted to the event-loop thread, and where a value is needed the caller
// waits for it (2 s for window operations, 30 s for a reload).
#pragma once

#include <array>
#include <deque>
#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/platform.h"

namespace vorq {

// The eleven zoom factors of the main web view.
inline constexpr std::array<double, 11> zoom_levels{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};

// The level a step from `current` leads to: +1 and -1 step along
// zoom_levels (clamped at either end; a factor that is no level counts as
// 1.0), 0 resets to 1.0.
double next_zoom(double current, int step);

// Steps the main web view's zoom and stores it in Shell::zoom, then schedules
// `desktop:state`. The zoom lock is held across the change, so two steps
// never interleave. Failure: the platform's text; the zoom is unchanged.
platform::Status zoom_main(App& app, int step);

// Goes back or forward in the main web view; only a failure to post is
// reported.
platform::Status main_history_step(App& app, bool forward);

// One protocol call: its method and its parameters as compact JSON text.
struct DevtoolsCall {
  std::string method;
  std::string params;
};
using DevtoolsCalls = std::deque<DevtoolsCall>;

// Runs the calls one after another on a web view, each starting when the
// previous one has completed; a call that cannot start drops the rest. Only a
// failure to post is reported.
platform::Status run_devtools_calls(App& app, std::string_view webview, DevtoolsCalls calls);

// The chain itself, on the event-loop thread.
void call_devtools_protocol(platform::Platform& p, const std::string& webview, DevtoolsCalls calls);

// Runs an editing command ("undo", "redo", "cut", "copy", "paste",
// "selectAll") on a web view's focused element.
platform::Status send_editing_command(App& app, std::string_view webview, std::string_view name);

// Reloads the main web view and waits up to 30 s for its next finished load
// (the page-load hook signals Shell::page_load_waiter). Failures: "The window
// could not reload ({error})." and "The window did not finish reloading."
// Not on the event-loop thread.
platform::Status reload_main_and_wait(App& app);

// Installs the main web view's own handlers (history changes publish
// `desktop:state`). Event-loop thread, once, for the main window.
void install_main_webview_handlers(App& app);
void on_main_history_changed(App& app);

}  // namespace vorq
