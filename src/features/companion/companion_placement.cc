/*
 * Rectangle arithmetic that picks a monitor for a point or a rectangle and positions the companion
 * inside a work area. contains and distance2 are the point tests that nearest and the two
 * monitor_from_ lookups share, and place_companion uses contains and clamp_into to accept or
 * replace a saved position. Coordinates are widened to 64 bits before widths are added, and only
 * the returned points are narrowed back to 32 bits.
 */
#include "features/companion/companion_placement.h"

#include <algorithm>
#include <limits>

namespace vorq {
namespace {

using std::int64_t;

bool contains(const platform::Rect& r, int64_t x, int64_t y) {
  return r.x <= x && x < int64_t(r.x) + r.width && r.y <= y && y < int64_t(r.y) + r.height;
}

// Squared distance from the point to the nearest point of the rectangle.
int64_t distance2(const platform::Rect& r, int64_t x, int64_t y) {
  // Right and bottom are the last pixel inside, and a zero or negative size counts as one pixel:
  // for x 10 and width 0, right is 10, so a point at 13 lies 3 away.
  int64_t right = int64_t(r.x) + std::max(r.width, 1) - 1, bottom = int64_t(r.y) + std::max(r.height, 1) - 1;
  int64_t dx = x < r.x ? r.x - x : x > right ? x - right : 0;
  int64_t dy = y < r.y ? r.y - y : y > bottom ? y - bottom : 0;
  return dx * dx + dy * dy;
}

std::optional<platform::Monitor> nearest(const std::vector<platform::Monitor>& monitors, int64_t x, int64_t y) {
  std::optional<platform::Monitor> best;
  // Starting from the largest value means a later monitor replaces the best one only when it is
  // strictly closer, so ties go to the earliest in the list; an empty list returns nothing.
  int64_t best_d = std::numeric_limits<int64_t>::max();
  for (const auto& m : monitors) {
    int64_t d = distance2(m.bounds, x, y);
    if (d < best_d) {
      best_d = d;
      best = m;
    }
  }
  return best;
}

}  // namespace

Point clamp_into(const platform::Rect& area, Point p, std::int32_t w, std::int32_t h) {
  // The min is taken before the max, so when w exceeds the area's width the left edge wins: for an
  // area at x 0 with width 100, w 150 and p.x 30, min(30, -50) is -50 and max(0, -50) gives 0.
  int64_t x = std::max<int64_t>(area.x, std::min<int64_t>(p.x, int64_t(area.x) + area.width - w));
  int64_t y = std::max<int64_t>(area.y, std::min<int64_t>(p.y, int64_t(area.y) + area.height - h));
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

platform::Rect default_work_area(const std::vector<platform::Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m.work;
  if (!monitors.empty()) return monitors.front().work;
  return {0, 0, 1280, 720};
}

Point place_companion(std::optional<Point> saved, std::int32_t w, std::int32_t h,
                      const std::vector<platform::Monitor>& monitors) {
  if (saved && !monitors.empty()) {
    // The window's centre decides which work area a saved position belongs to, so a window hanging
    // partly off a monitor still returns to that monitor.
    int64_t cx = int64_t(saved->x) + w / 2, cy = int64_t(saved->y) + h / 2;
    for (const auto& m : monitors)
      if (contains(m.work, cx, cy)) return clamp_into(m.work, *saved, w, h);
  }
  platform::Rect area = default_work_area(monitors);
  // For w 100 the margin is 12; for w 40, w/8 is 5, so the margin is 8.
  std::int32_t margin = w / 8 >= 9 ? w / 8 : 8;
  // For an area of 0, 0, 1920, 1040 and a 100 by 100 window, this gives x 1920 - 100 - 12 = 1808
  // and y 940.
  return {static_cast<std::int32_t>(int64_t(area.x) + area.width - w - margin),
          static_cast<std::int32_t>(int64_t(area.y) + area.height - h)};
}

std::optional<platform::Monitor> monitor_from_point(const std::vector<platform::Monitor>& monitors, Point p) {
  for (const auto& m : monitors)
    if (contains(m.bounds, p.x, p.y)) return m;
  return nearest(monitors, p.x, p.y);
}

std::optional<platform::Monitor> monitor_from_rect(const std::vector<platform::Monitor>& monitors,
                                                   const platform::Rect& r) {
  std::optional<platform::Monitor> best;
  // Starting at zero means only an overlap with positive width and height counts; a rectangle
  // touching no monitor falls back to the monitor nearest its centre.
  int64_t best_area = 0;
  for (const auto& m : monitors) {
    // The overlap width is the smaller right edge minus the larger left edge, zero or negative
    // when the two do not overlap.
    int64_t w = std::min<int64_t>(int64_t(r.x) + r.width, int64_t(m.bounds.x) + m.bounds.width) -
                std::max<int64_t>(r.x, m.bounds.x);
    int64_t h = std::min<int64_t>(int64_t(r.y) + r.height, int64_t(m.bounds.y) + m.bounds.height) -
                std::max<int64_t>(r.y, m.bounds.y);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = m;
    }
  }
  if (best) return best;
  return nearest(monitors, int64_t(r.x) + r.width / 2, int64_t(r.y) + r.height / 2);
}

}  // namespace vorq
