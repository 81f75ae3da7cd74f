// Where the companion window goes: pure arithmetic over rectangles and the
// desktop's monitors (physical pixels), shared by the window, the watcher
// and the page's commands. Sums are taken in 64 bits, so positions near the
// ends of the 32-bit range cannot overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vorq {

struct Point {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The window of size `w` x `h` at `p`, pulled into `area`: a window larger
// than the area sits at its left or top edge.
Point clamp_into(const platform::Rect& area, Point p, std::int32_t w, std::int32_t h);

// The primary monitor's work area, else the first one's, else 0, 0, 1280, 720.
platform::Rect default_work_area(const std::vector<platform::Monitor>& monitors);

// A new companion window's position. A saved position counts only when its
// centre lies in one of the work areas (the first in order wins) and is then
// clamped into it; otherwise the bottom-right corner of the default area with
// a margin of w/8 (at least 8) to the right and none below.
Point place_companion(std::optional<Point> saved, std::int32_t w, std::int32_t h,
                      const std::vector<platform::Monitor>& monitors);

// The monitor containing the point, else the nearest one; none when the list
// is empty.
std::optional<platform::Monitor> monitor_from_point(const std::vector<platform::Monitor>& monitors, Point p);
// The monitor sharing the largest area with the rectangle, else the nearest.
std::optional<platform::Monitor> monitor_from_rect(const std::vector<platform::Monitor>& monitors,
                                                   const platform::Rect& r);

}  // namespace vorq
