/*
 * A loop on its own thread follows the companion window through a desktop probe, making it
 * click-through except over the page's hit areas and noticing the end of a drag. It sleeps 400 ms
 * while the window is hidden or has no handle and 33 ms between visible ticks; every 60th tick
 * sets click-through again and checks the window against its work area. The window event handler,
 * on the loop thread, turns moves during a drag into moved events carrying deltas. The watch ends
 * once the window is gone or a failure is thrown, and then clears watcher_running.
 */
#include "features/companion/companion_watcher.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "features/companion/companion_window.h"
#include "platform/loop_call.h"
#include "platform/loop_tasks.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;

constexpr auto kVisibleTick = 33ms;
constexpr auto kHiddenTick = 400ms;
// How long the watcher waits for the event loop to answer a query before taking the fallback.
constexpr auto kQueryLimit = 2s;
// About every two seconds while shown: the work-area check, and the input
// shape set again in case something else changed it.
constexpr std::uint32_t kRecheckTicks = 60;

void emit_to_companion(App& app, const char* event, json payload) {
  // Posted rather than awaited, so a tick never waits on the event loop; the payload moves into
  // the task.
  app.platform.post([&app, event, payload = std::move(payload)] {
    (void)app.platform.emit(kCompanionLabel, event, payload);
  });
}

void set_click_through(App& app, bool on) {
  app.platform.post([&app, on] { (void)app.platform.set_click_through(kCompanionLabel, on); });
}

bool companion_exists(App& app) {
  auto exists = platform::call_on_loop(
      app.platform, [&app] { return app.platform.window_exists(kCompanionLabel); }, kQueryLimit);
  // A loop too busy to answer still has its window.
  return !exists || *exists;
}

void check_work_area(App& app, const platform::Rect& rect) {
  auto monitors = platform::call_on_loop(app.platform, [&app] { return app.platform.monitors(); }, kQueryLimit);
  // A loop that did not answer or a failed monitor query skips the check until the next recheck
  // tick.
  if (!monitors || !*monitors) return;
  auto monitor = monitor_from_point(**monitors, {rect.x + rect.width / 2, rect.y + rect.height / 2});
  if (!monitor) return;
  // The position is saved only when clamping would move the window, that is when part of it lies
  // outside the work area of the monitor under its centre.
  if (clamp_into(monitor->work, {rect.x, rect.y}, rect.width, rect.height) != Point{rect.x, rect.y})
    save_companion_position(app);
}

// One visible tick after the sleep; false when its native calls failed.
void visible_tick(App& app, platform::DesktopProbe& probe, std::uint64_t handle, std::uint32_t tick) {
  Companion& c = companion_state(app);
  // While a drag runs, a tick only waits for the left button's release; a failed pointer reading
  // keeps waiting, and the release tick clears the drag state, saves the final position and tells
  // the page, doing no hover work.
  if (c.dragging.load()) {
    auto pointer = probe.pointer();
    if (!pointer || pointer->left_down) return;
    c.dragging.store(false);
    {
      std::lock_guard g(c.last_drag_lock);
      c.last_drag_position.reset();
    }
    save_companion_position(app);
    emit_to_companion(app, "companion:drag-end", nullptr);
    return;
  }
  auto rect = probe.window_rect(handle);
  auto pointer = probe.pointer();
  // A failed rectangle or pointer reading skips this tick and leaves click-through as it was.
  if (!rect || !pointer) return;
  const double scale = probe.window_scale(handle);
  bool over = false;
  const Point cursor{pointer->x, pointer->y};
  // The cursor is first tested against the window in screen pixels, subtracting before comparing,
  // and only a cursor inside the window looks at the hit areas.
  if (cursor.x >= rect->x && cursor.x - rect->x < rect->width && cursor.y >= rect->y && cursor.y - rect->y < rect->height) {
    std::lock_guard g(c.hit_areas_lock);
    over = cursor_over_companion(c.hit_areas, *rect, cursor, scale);
  }
  // Off the areas the window lets clicks through, except while a press that
  // began on it is held.
  const bool click_through = over ? false : !pointer->left_down;
  const bool before = c.click_through.exchange(click_through);
  const bool recheck = tick % kRecheckTicks == 0;
  // The page hears about hover only when the state changes; a recheck tick without a change still
  // sets click-through again.
  if (before != click_through) {
    set_click_through(app, click_through);
    emit_to_companion(app, "companion:hover", json{{"inside", !click_through}});
  } else if (recheck) {
    set_click_through(app, click_through);
  }
  if (recheck) check_work_area(app, *rect);
}

void watch(App& app) {
  Companion& c = companion_state(app);
  auto opened = app.platform.open_desktop_probe();
  std::unique_ptr<platform::DesktopProbe> probe = opened ? std::move(*opened) : nullptr;
  std::uint32_t tick = 0;
  while (true) {
    // The handle is read again on each pass, so a recreated window with a new handle is followed.
    const std::uint64_t handle = c.hwnd.load();
    platform::NativeWindowState state = platform::NativeWindowState::hidden;
    // Without a probe the state can only be hidden or gone, so visible_tick, which uses the probe,
    // runs only when a probe and a handle exist.
    if (probe && handle) {
      state = probe->window_state(handle);
    } else if (!companion_exists(app)) {
      state = platform::NativeWindowState::gone;
    }
    if (state == platform::NativeWindowState::gone) return;
    if (state == platform::NativeWindowState::hidden) {
      std::this_thread::sleep_for(kHiddenTick);
      continue;
    }
    std::this_thread::sleep_for(kVisibleTick);
    // The first visible tick is 1, so rechecks fall on ticks 60, 120 and so on.
    ++tick;
    visible_tick(app, *probe, handle, tick);
  }
}

}  // namespace

bool cursor_over_companion(const std::vector<HitArea>& areas, const platform::Rect& rect, Point cursor, double scale) {
  // A scale of zero or less is treated as 1.
  if (scale <= 0) scale = 1.0;
  // The cursor becomes window-relative and divided by the scale: cursor x 300 in a window at 100
  // with scale 2 gives 100, tested against areas whose right and bottom edges are excluded.
  const double px = (double(cursor.x) - rect.x) / scale, py = (double(cursor.y) - rect.y) / scale;
  for (const auto& a : areas)
    if (a.x <= px && px < a.x + a.width && a.y <= py && py < a.y + a.height) return true;
  return false;
}

void watch_companion_hover(App& app) {
  // Named so that its cost can be told apart from the rest of the program.
  pthread_setname_np(pthread_self(), "companion-watch");
  try {
    watch(app);
  } catch (...) {
    // The watcher ends, saying why; the next window gets a new one.
    platform::log_caught_failure("the companion watcher");
  }
  // Cleared after a normal return and after a caught failure alike, so a later window can start a
  // new watcher.
  companion_state(app).watcher_running.store(false);
}

void on_companion_window_event(App& app, platform::WindowEvent event) {
  Companion& c = companion_state(app);
  // Scale changes are passed to the page whether or not a drag runs.
  if (event == platform::WindowEvent::scale_changed) {
    (void)app.platform.emit(kCompanionLabel, "companion:scale", nullptr);
    return;
  }
  // Only moves during a drag produce moved events.
  if (event != platform::WindowEvent::moved || !c.dragging.load()) return;
  auto info = app.platform.window_info(kCompanionLabel);
  if (!info) return;
  const std::pair<int, int> now{info->outer.x, info->outer.y};
  std::optional<json> moved;
  {
    std::lock_guard g(c.last_drag_lock);
    // A move to the same position sends nothing, but the position is stored in any case, so the
    // next delta is taken from here.
    if (c.last_drag_position && *c.last_drag_position != now) {
      // The difference is taken in unsigned 32 bits and turned back to signed, so it wraps instead
      // of overflowing: moving from 10 to 4 gives -6.
      auto dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.first) - static_cast<std::uint32_t>(c.last_drag_position->first));
      auto dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.second) - static_cast<std::uint32_t>(c.last_drag_position->second));
      moved = json{{"dx", dx}, {"dy", dy}};
    }
    c.last_drag_position = now;
  }
  if (moved) (void)app.platform.emit(kCompanionLabel, "companion:moved", *moved);
}

}  // namespace vorq
