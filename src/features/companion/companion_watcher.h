// The companion's watcher thread and window-event handler.
//
// The watcher makes the window click-through everywhere but over the page's
// hit areas, ends drags when the left button is released and keeps the
// window inside its work area. It polls every 33 ms while the window is
// shown and every 400 ms while hidden, and ends (clearing `watcher_running`)
// within one tick of the window's destruction.
#pragma once

#include <vector>

#include "core/app.h"
#include "features/companion/companion_placement.h"
#include "platform/platform.h"

namespace vorq {

// Thread body, started once per window by show_companion. Never throws.
void watch_companion_hover(App& app);

// Whether the cursor (physical) lies over one of the areas (logical pixels
// from the window's top-left corner) of the window at `rect`.
bool cursor_over_companion(const std::vector<HitArea>& areas, const platform::Rect& rect, Point cursor, double scale);

// The handler of each companion window's events: moves during a drag become
// `companion:moved`, scale changes `companion:scale`. Event-loop thread.
void on_companion_window_event(App& app, platform::WindowEvent event);

}  // namespace vorq
