/*
 * Dispatches the companion page's commands by id to handlers that check the JSON argument, query
 * or change windows through tasks run on the event loop, and update the shared companion state.
 * drag and the watcher share the dragging flag and the last drag position: drag sets them before
 * the native move starts, and the watcher clears them once the button is released. bounds saves
 * the position only when asked and while no drag runs. json_i32, companion_hit_areas and
 * companion_path_accepted turn page arguments into checked values.
 */
#include "features/companion/companion_requests.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "core/command_answers.h"
#include "features/companion/companion_placement.h"
#include "features/companion/companion_settings.h"
#include "features/companion/companion_window.h"
#include "platform/loop_call.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Result;

constexpr std::string_view kShortcut = "Ctrl+Alt+Z";

// Runs `fn` on the event-loop thread; a loop that does not answer gives its
// own failure text.
template <class Fn>
auto on_loop(App& app, Fn fn) -> Result<std::invoke_result_t<Fn>> {
  // kWindowLimit bounds how long the command task waits for the loop; a loop that does not answer
  // in time comes back as the result's error.
  return platform::call_on_loop(app.platform, std::move(fn), kWindowLimit);
}

Result<std::vector<platform::Monitor>> monitors(App& app) {
  auto m = on_loop(app, [&app] { return app.platform.monitors(); });
  if (!m) return fail(m.error());
  return *m;
}

Result<json> hits(App& app, const json& arg) {
  auto areas = companion_hit_areas(arg);
  // Only an argument that is not an array is refused; its malformed elements are dropped by
  // companion_hit_areas rather than failing the whole list.
  if (!areas) return fail("The companion areas were not accepted.");
  Companion& c = companion_state(app);
  // The watcher reads hit_areas under this same lock on each visible tick to decide click-through,
  // so the list is swapped whole.
  std::lock_guard g(c.hit_areas_lock);
  c.hit_areas = std::move(*areas);
  return json(nullptr);
}

Result<json> drag(App& app, std::string_view window) {
  Companion& c = companion_state(app);
  auto probe = app.platform.open_desktop_probe();
  auto pointer = probe ? (*probe)->pointer() : std::nullopt;
  // A drag starts only while the probe reports the left button down; with no probe or no pointer
  // reading it answers started false, not a failure.
  if (!pointer || !pointer->left_down) return json{{"started", false}};
  std::string label(window);
  auto info = on_loop(app, [&app, label] { return app.platform.window_info(label); });
  if (!info) return fail(info.error());
  // The outer result fails when the loop did not answer, the inner one when the window lookup
  // itself failed.
  if (!*info) return fail(info->error());
  {
    std::lock_guard g(c.last_drag_lock);
    // The start position is stored before dragging is set, so the first moved event during the
    // drag already has a base to subtract from.
    c.last_drag_position = std::pair{(*info)->outer.x, (*info)->outer.y};
  }
  c.dragging.store(true);
  (void)on_loop(app, [&app, label] { return app.platform.set_click_through(label, false); });
  c.click_through.store(false);
  auto started = on_loop(app, [&app, label] { return app.platform.begin_move_drag(label); });
  if (!started || !*started) {
    // A move that did not start clears dragging, so the watcher does not wait for a release
    // belonging to no drag.
    c.dragging.store(false);
    return fail(!started ? started.error() : started->error());
  }
  return json{{"started", true}};
}

Result<json> focus(App& app, std::string_view window, const json& arg) {
  // Anything but the JSON value true turns focusability off.
  const bool on = arg.is_boolean() && arg.get<bool>();
  std::string label(window);
  auto set = on_loop(app, [&app, label, on] {
    platform::Status st = app.platform.set_focusable(label, on);
    // Focus is asked for only after focusability was set on, and its own failure is ignored.
    if (st && on) (void)app.platform.focus(label);
    return st;
  });
  if (!set) return fail(set.error());
  if (!*set) return fail(set->error());
  return json(nullptr);
}

Result<json> bounds(App& app, const json& arg) {
  auto x = json_i32(arg, "x"), y = json_i32(arg, "y"), w = json_i32(arg, "w"), h = json_i32(arg, "h");
  // Width and height must lie within 40 to 1600 inclusive; x and y are already saturated by
  // json_i32, so any number is taken as a position.
  if (!x || !y || !w || !h || *w < 40 || *w > 1600 || *h < 40 || *h > 1600)
    return fail("The companion size was not accepted.");
  auto all = monitors(app);
  // The centre is summed in 64 bits and clamped back, so a large x does not wrap: x 2147483600
  // with w 200 gives 2147483647.
  auto middle = [](std::int32_t from, std::int32_t length) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(from) + length / 2,
                                                              std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  const Point centre{middle(*x, *w), middle(*y, *h)};
  // A failed monitor query and an empty monitor list both end as No monitor was found.
  auto monitor = all ? monitor_from_point(*all, centre) : std::nullopt;
  if (!monitor) return fail("No monitor was found.");
  Point at = clamp_into(monitor->work, {*x, *y}, *w, *h);
  Companion& c = companion_state(app);
  // A zero hwnd means the companion window has no native handle yet, so there is nothing to move.
  if (c.hwnd.load() == 0) return fail("The companion could not move.");
  const platform::Rect target{at.x, at.y, *w, *h};
  auto moved = on_loop(app, [&app, target] { return app.platform.set_window_rect(kCompanionLabel, target); });
  if (!moved || !*moved) return fail("The companion could not move.");
  const auto save = arg.is_object() ? arg.find("save") : arg.end();
  // The position is written only for save true and while no drag runs; after a drag the watcher
  // saves the final position on release.
  if (arg.is_object() && save != arg.end() && save->is_boolean() && save->get<bool>() && !c.dragging.load())
    write_companion_position(app, at.x, at.y);
  // The answer carries the clamped position, which can differ from the x and y asked for.
  return json{{"h", *h}, {"w", *w}, {"x", at.x}, {"y", at.y}};
}

json rect_json(const platform::Rect& r) { return json{{"h", r.height}, {"w", r.width}, {"x", r.x}, {"y", r.y}}; }

Result<json> geometry(App& app, const json& arg) {
  if (companion_state(app).hwnd.load() == 0) return fail("The companion window is not ready.");
  auto info = on_loop(app, [&app] { return app.platform.window_info(kCompanionLabel); });
  if (!info || !*info) return fail("The companion window is not ready.");
  const platform::Rect r = (*info)->outer;
  // A missing x or y defaults to the window's centre on that axis, so the work area is that of the
  // monitor under the window unless the page names another point.
  const Point probe{json_i32(arg, "x").value_or(r.x + r.width / 2), json_i32(arg, "y").value_or(r.y + r.height / 2)};
  auto all = monitors(app);
  auto monitor = all ? monitor_from_point(*all, probe) : std::nullopt;
  if (!monitor) return fail("No monitor was found.");
  // A scale of zero or less is reported as 1.
  const double scale = (*info)->scale > 0 ? (*info)->scale : 1.0;
  return json{{"scale", scale}, {"window", rect_json(r)}, {"work", rect_json(monitor->work)}};
}

Result<json> open_app(App& app, const json& arg) {
  const bool accepted = companion_path_accepted(arg);
  // The window is restored, shown and focused even when the path is refused; only the navigate
  // event depends on the path.
  auto done = on_loop(app, [&app, accepted, arg]() -> bool {
    auto& p = app.platform;
    if (!p.window_exists("main")) return false;
    (void)p.unminimize("main");
    (void)p.show("main");
    (void)p.focus("main");
    if (accepted) (void)p.emit("main", "desktop:navigate", arg);
    return true;
  });
  if (!done) return fail(done.error());
  // False from the task means the main window no longer exists.
  if (!*done) return fail("The main window is closed.");
  return json(nullptr);
}

}  // namespace

std::optional<std::int32_t> json_i32(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_number()) return std::nullopt;
  // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3; values at or past
  // the 32-bit bounds saturate, so 1e12 gives 2147483647.
  const double rounded = std::round(it->get<double>());
  if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::optional<std::vector<HitArea>> companion_hit_areas(const json& arg) {
  if (!arg.is_array()) return std::nullopt;
  std::vector<HitArea> areas;
  for (const auto& element : arg) {
    if (!element.is_array()) continue;
    std::vector<double> numbers;
    // Non-numeric entries are skipped before the count is checked, so [1, "a", 2, 3, 4] still
    // yields the area 1, 2, 3, 4.
    for (const auto& n : element)
      if (n.is_number()) numbers.push_back(n.get<double>());
    // Elements without exactly four numbers, or with a negative width or height, are left out
    // without failing the rest.
    if (numbers.size() != 4 || numbers[2] < 0 || numbers[3] < 0) continue;
    areas.push_back({numbers[0], numbers[1], numbers[2], numbers[3]});
  }
  return areas;
}

bool companion_path_accepted(const json& path) {
  if (!path.is_string()) return false;
  const auto& s = path.get_ref<const std::string&>();
  // The path must begin with one slash but not two, be 1 to 200 bytes long and hold no dot-dot:
  // /settings?tab=a passes, while //host and /a/../b do not.
  if (s.empty() || s.size() > 200 || s[0] != '/' || s.starts_with("//")) return false;
  if (s.find("..") != std::string::npos) return false;
  for (unsigned char ch : s) {
    // Only ASCII letters, digits and the characters / - _ ? = & . are allowed, so a percent sign,
    // a hash or a space refuses the path.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    std::string_view("/-_?=&.").find(static_cast<char>(ch)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Commands match by exact id and each handler returns its own failure text.
platform::Result<json> companion_request(App& app, std::string_view window, std::string_view id, const json& arg) {
  if (id == "companion:hits") return hits(app, arg);
  if (id == "companion:drag") return drag(app, window);
  if (id == "companion:focus") return focus(app, window, arg);
  if (id == "companion:state") return json{{"shortcut", kShortcut}, {"visible", companion_visible(app)}};
  if (id == "companion:bounds") return bounds(app, arg);
  if (id == "companion:toggle") {
    auto visible = toggle_companion(app);
    if (!visible) return fail(visible.error());
    return json{{"visible", *visible}};
  }
  if (id == "companion:geometry") return geometry(app, arg);
  if (id == "companion:hide") {
    hide_companion(app, true);
    return json(nullptr);
  }
  if (id == "companion:open-app") return open_app(app, arg);
  if (id == "companion:quit") {
    app.platform.quit(0);
    return json(nullptr);
  }
  return json(nullptr);
}

}  // namespace vorq
