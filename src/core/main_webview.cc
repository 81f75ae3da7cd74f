/*
 * Computes zoom steps and drives the main web view through the platform, either posting work to
 * the event loop or waiting for its answer with call_on_loop. The zoom factor lives in Shell::zoom
 * and changes only under Shell::zoom_lock. A reload hands a promise to Shell::page_load_waiter,
 * which the page-load hook fulfils. Protocol call lists run as a chain in which each call's
 * completion callback starts the next with the rest of the list.
 */
#include "core/main_webview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "core/command_answers.h"
#include "core/desktop_state.h"
#include "platform/loop_call.h"

namespace vorq {
namespace {

constexpr auto kReloadLimit = std::chrono::seconds(30);

}  // namespace

double next_zoom(double current, int step) {
  if (step == 0) return 1.0;
  // Index 5 is the 1.0 level; a factor matching no level, e.g. 1.33, starts there, so a step of +1
  // gives 1.1.
  int index = 5;
  for (int i = 0; i < static_cast<int>(zoom_levels.size()); ++i) {
    if (std::abs(zoom_levels[i] - current) < 0.001) {
      index = i;
      break;
    }
  }
  // At 2.0 (index 10) another +1 stays at index 10.
  int next = std::clamp(index + step, 0, static_cast<int>(zoom_levels.size()) - 1);
  return zoom_levels[next];
}

platform::Status zoom_main(App& app, int step) {
  Shell& shell = shell_state(app);
  auto& p = app.platform;
  {
    std::lock_guard hold(shell.zoom_lock);
    double factor = next_zoom(shell.zoom, step);
    // Two layers of failure: the outer one from reaching the event loop within kWindowLimit, the
    // inner one from set_zoom itself.
    auto set = platform::call_on_loop(p, [&p, factor] { return p.set_zoom("main", factor); }, kWindowLimit);
    if (!set) return platform::fail(set.error());
    if (!*set) return platform::fail(set->error());
    // Stored only after the platform accepted the factor, so Shell::zoom never shows a level the
    // view does not have.
    shell.zoom = factor;
  }
  schedule_desktop_state(app);
  return {};
}

platform::Status main_history_step(App& app, bool forward) {
  auto& p = app.platform;
  // The platform's answer is dropped; only the posting happens here.
  p.post([&p, forward] { (void)(forward ? p.go_forward("main") : p.go_back("main")); });
  return {};
}

void call_devtools_protocol(platform::Platform& p, const std::string& webview, DevtoolsCalls calls) {
  if (calls.empty()) return;
  DevtoolsCall call = std::move(calls.front());
  calls.pop_front();
  // With exceptions off, malformed text yields nlohmann's discarded value instead of throwing.
  nlohmann::json params = nlohmann::json::parse(call.params, nullptr, false);
  // Whatever the call's outcome, the next one starts once it has completed;
  // a call that cannot start ends the chain with the rest of the list.
  (void)p.protocol_call(webview, call.method, params, [&p, webview, rest = std::move(calls)]() mutable {
    // The remaining list is moved into each callback, so every step owns what is left.
    call_devtools_protocol(p, webview, std::move(rest));
  });
}

platform::Status run_devtools_calls(App& app, std::string_view webview, DevtoolsCalls calls) {
  auto& p = app.platform;
  p.post([&p, webview = std::string(webview), calls = std::move(calls)]() mutable {
    call_devtools_protocol(p, webview, std::move(calls));
  });
  return {};
}

platform::Status send_editing_command(App& app, std::string_view webview, std::string_view name) {
  nlohmann::json down = {{"commands", {std::string(name)}}, {"type", "rawKeyDown"}};
  nlohmann::json up = {{"type", "keyUp"}};
  return run_devtools_calls(app, webview,
                            {{"Input.dispatchKeyEvent", down.dump()}, {"Input.dispatchKeyEvent", up.dump()}});
}

platform::Status reload_main_and_wait(App& app) {
  Shell& shell = shell_state(app);
  auto& p = app.platform;
  std::promise<void> waiter;
  auto loaded = waiter.get_future();
  {
    std::lock_guard hold(shell.page_load_waiter_lock);
    // Stored before the reload is asked for, so a load that finishes at once cannot be missed.
    shell.page_load_waiter = std::move(waiter);
  }
  auto reloaded = platform::call_on_loop(p, [&p] { return p.reload("main"); }, kWindowLimit);
  std::string error = !reloaded ? reloaded.error() : !*reloaded ? reloaded->error() : "";
  // A reload that could not be asked for leaves the waiter to the next
  // finished load.
  if (!error.empty()) return platform::fail("The window could not reload (" + error + ").");
  bool signalled = loaded.wait_for(kReloadLimit) == std::future_status::ready;
  {
    std::lock_guard hold(shell.page_load_waiter_lock);
    // Cleared so the hook stops signalling a promise nobody waits on any more.
    shell.page_load_waiter.reset();
  }
  if (signalled) {
    try {
      // Replacing Shell::page_load_waiter destroys this promise unfulfilled, which makes the
      // future ready with a broken-promise error; get() tells that apart from a real signal.
      loaded.get();
    } catch (const std::future_error&) {
      signalled = false;  // the waiter was dropped, not signalled
    }
  }
  if (!signalled) return platform::fail("The window did not finish reloading.");
  return {};
}

void install_main_webview_handlers(App& app) {
  (void)app.platform.on_history_changed("main", [&app] { on_main_history_changed(app); });
}

void on_main_history_changed(App& app) { schedule_desktop_state(app); }

}  // namespace vorq
