/*
 * Shows, hides and toggles the companion window, doing every window step on the event-loop thread
 * through call_on_loop or post. show_companion records the wish and the hidden setting, then runs
 * show_on_loop, which either re-shows the existing window or builds one, stores its native handle,
 * places it and shows it. A new window, or a loop that did not answer, starts the watcher thread,
 * and the watcher_running flag keeps that to one thread. save_companion_position clamps the window
 * on the loop and then writes the clamped position.
 */
#include "features/companion/companion_window.h"

#include <chrono>

#include "features/companion/companion_placement.h"
#include "features/companion/companion_settings.h"
#include "features/companion/companion_watcher.h"
#include "platform/diagnostics.h"
#include "platform/loop_call.h"
#include "platform/loop_tasks.h"
#include "platform/threads.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Status;

// Building a window with a web view can take a while on a busy desktop.
constexpr auto kBuildLimit = 10s;
// The bound given to call_on_loop for the quick queries and the hide steps; building a window gets
// kBuildLimit instead.
constexpr auto kQueryLimit = 2s;
// Default outer size; show_on_loop uses the window's reported outer size instead when it can read
// one.
constexpr int kWidth = 168, kHeight = 176;

// The window is built invisible and only shown after show_on_loop has positioned it, so it is
// placed before it first appears.
platform::WindowSettings companion_window_settings(App& app, const platform::Origin& origin) {
  platform::WindowSettings s;
  WindowConfig& w = s.window;
  w.label = kCompanionLabel;
  w.url = kCompanionAddress;
  w.title = "Vorq";
  w.width = kWidth;
  w.height = kHeight;
  w.resizable = false;
  w.visible = false;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.focus = false;
  w.background = Rgba{0, 0, 0, 0};
  w.skip_taskbar = true;
  w.shadow = false;
  w.inspector = false;
  // The main window's identity: the same user agent and bridge.
  if (app.links.main_web_identity) app.links.main_web_identity(app, s);
  // The origin is captured by value; a navigation is allowed only when companion_navigation_guard
  // accepts it.
  s.handlers.navigation = [origin](const std::string& target) { return companion_navigation_guard(origin, target); };
  s.handlers.new_window = [&app](const std::string& url) {
    if (app.links.open_new_window_outside) app.links.open_new_window_outside(app, url);
  };
  s.handlers.window_event = [&app](platform::WindowEvent e) {
    try {
      on_companion_window_event(app, e);
    } catch (...) {
      // A lost event to the page; the window goes on.
      platform::log_caught_failure("the companion window's event handler");
    }
    // Exceptions stay inside the handler, and it answers false for every event whether or not
    // on_companion_window_event threw.
    return false;
  };
  return s;
}

// The results are ignored, so the main window hears desktop:companion visible even when show or
// always-on-top failed.
void show_companion_window(App& app) {
  auto& p = app.platform;
  (void)p.show(kCompanionLabel);
  (void)p.set_always_on_top(kCompanionLabel, true);
  (void)p.emit("main", "desktop:companion", json{{"visible", true}});
}

// Steps on the event-loop thread: show the existing window, or build, place
// and show a new one. True when a new window was built.
platform::Result<bool> show_on_loop(App& app) {
  auto& p = app.platform;
  // An existing window is only made non-focusable and shown again at its current position, and it
  // hears companion:visibility; only a new window is placed.
  if (p.window_exists(kCompanionLabel)) {
    (void)p.set_focusable(kCompanionLabel, false);
    show_companion_window(app);
    (void)p.emit(kCompanionLabel, "companion:visibility", json{{"visible", true}});
    return false;
  }
  auto url = platform::parse_url(kCompanionAddress);
  if (!url) return fail("The companion address was not accepted.");
  if (Status built = p.create_window(companion_window_settings(app, platform::origin_of(*url))); !built)
    return fail("The companion could not open (" + built.error() + ").");

  auto handle = p.native_handle(kCompanionLabel);
  // The watcher reaches the window through this handle; 0 when the platform gives none, and
  // save_companion_position reads 0 as no window.
  companion_state(app).hwnd.exchange(handle ? *handle : 0);

  std::optional<Point> saved;
  if (auto pos = saved_companion_position(read_companion_settings(app))) saved = Point{pos->first, pos->second};
  std::int32_t w = kWidth, h = kHeight;
  // The reported size replaces 168x176 only when both sides are positive; a reported 0x0 keeps the
  // defaults.
  if (auto info = p.window_info(kCompanionLabel); info && info->outer.width > 0 && info->outer.height > 0) {
    w = info->outer.width;
    h = info->outer.height;
  }
  auto monitors = p.monitors();
  // A failed monitor query gives place_companion an empty list rather than an error.
  Point at = place_companion(saved, w, h, monitors ? *monitors : std::vector<platform::Monitor>{});
  (void)p.set_outer_position(kCompanionLabel, at.x, at.y);
  show_companion_window(app);
  return true;
}

void start_watcher(App& app) {
  // exchange returns the old flag, so a call made while a watcher runs returns before starting a
  // second one; the watcher clears the flag when it ends.
  if (companion_state(app).watcher_running.exchange(true)) return;
  platform::start_thread("the companion watcher", [&app] { watch_companion_hover(app); });
}

}  // namespace

Status show_companion(App& app) {
  // wanted is set before the loop call and is reset only when the loop answered with a failure.
  companion_state(app).wanted = true;
  update_companion_settings(app, json{{"hidden", false}});
  auto shown = platform::call_on_loop(app.platform, [&app] { return show_on_loop(app); }, kBuildLimit);
  // The outer result is the loop call and the inner one is show_on_loop: outer present and inner
  // failed means building failed, so wanted is undone.
  if (shown && !*shown) {
    companion_state(app).wanted = false;
    return fail(shown->error());
  }
  // Inner false means the window already existed, so its watcher was started before.
  if (shown && !**shown) return {};
  // A new window, or a loop too busy to say: a watcher that finds no window
  // ends at once, while a window without one would hold the mouse for good.
  start_watcher(app);
  // A loop that did not answer within 10 s is still reported as a failure, after the watcher has
  // been started.
  if (!shown) return fail(shown.error());
  return {};
}

void hide_companion(App& app, bool from_pet) {
  // wanted and the hidden setting change even when the loop does not answer within kQueryLimit.
  companion_state(app).wanted = false;
  update_companion_settings(app, json{{"hidden", true}});
  (void)platform::call_on_loop(
      app.platform,
      [&app, from_pet] {
        // The main window is told even when no companion window exists.
        auto& p = app.platform;
        if (p.window_exists(kCompanionLabel)) {
          (void)p.set_focusable(kCompanionLabel, false);
          (void)p.hide(kCompanionLabel);
          (void)p.emit(kCompanionLabel, "companion:visibility", json{{"visible", false}});
        }
        (void)p.emit("main", "desktop:companion", json{{"from_pet", from_pet}, {"visible", false}});
      },
      kQueryLimit);
}

platform::Result<bool> toggle_companion(App& app) {
  if (hosted_mode.load()) return false;
  // Visibility is read from the window itself, not from wanted.
  if (companion_visible(app)) {
    hide_companion(app, false);
  } else if (Status shown = show_companion(app); !shown) {
    return fail(shown.error());
  }
  // A fresh query after the change; it gives false if the loop does not answer.
  return companion_visible(app);
}

bool companion_visible(App& app) {
  auto info = platform::call_on_loop(
      app.platform, [&app] { return app.platform.window_info(kCompanionLabel); }, kQueryLimit);
  // False when the loop does not answer, when window_info fails, or when the window is not shown.
  return info && *info && (*info)->visible;
}

void show_companion_on_main_thread(App& app) {
  if (Status shown = show_companion(app); !shown) platform::write_diagnostic_line("desktop companion: " + shown.error());
}

void save_companion_position(App& app) {
  // hwnd 0 means no window was built or no handle was read; then no loop call is made.
  if (companion_state(app).hwnd.load() == 0) return;
  auto moved = platform::call_on_loop(
      app.platform,
      [&app]() -> std::optional<Point> {
        auto& p = app.platform;
        auto info = p.window_info(kCompanionLabel);
        auto monitors = p.monitors();
        if (!info || !monitors) return std::nullopt;
        const platform::Rect r = info->outer;
        auto monitor = monitor_from_rect(*monitors, r);
        if (!monitor) return std::nullopt;
        // The window is moved only when clamping changed the corner, and it keeps its size.
        Point at = clamp_into(monitor->work, {r.x, r.y}, r.width, r.height);
        if (at != Point{r.x, r.y}) (void)p.set_window_rect(kCompanionLabel, {at.x, at.y, r.width, r.height});
        return at;
      },
      kQueryLimit);
  // Written only when the loop answered and found both window and monitor; the clamped position is
  // stored, not the one that was read.
  if (moved && *moved) write_companion_position(app, (*moved)->x, (*moved)->y);
}

// An unparsable target is refused; any other target must have the same origin as the companion
// address.
bool companion_navigation_guard(const platform::Origin& origin, const std::string& target) {
  auto url = platform::parse_url(target);
  return url && platform::origin_of(*url) == origin;
}

}  // namespace vorq
