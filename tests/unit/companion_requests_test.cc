// The companion page's commands, the watcher's click-through decisions and
// drag end, the window-event handler and the hot key's failure line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/companion/companion_requests.h"
#include "features/companion/companion_watcher.h"
#include "features/companion/companion_window.h"
#include "features/companion/hotkey.h"
#include "support/companion_world.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;
using testing::kMain;

// Shows the companion at construction by default, so the page's commands find a window; pass false
// to test the cases where it was never built or only the main window matters.
struct RequestWorld : testing::CompanionWorld {
  explicit RequestWorld(bool with_companion = true) {
    if (with_companion) {
      EXPECT_TRUE(show_companion(w.app));
    }
  }
  // Sends a page command from the world's worker thread and names "companion" as the caller, so
  // each test drives the same entry point the companion page uses.
  platform::Result<json> call(std::string_view id, const json& arg = nullptr) {
    return w.on_worker([&] { return companion_request(w.app, "companion", id, arg); });
  }
  // Copies the stored areas while holding hit_areas_lock, so the test inspects a snapshot that
  // holds still after the lock is released.
  std::vector<HitArea> areas() {
    std::lock_guard g(w.app.companion->hit_areas_lock);
    return w.app.companion->hit_areas;
  }
  // Runs the loop until `done` holds (the watcher posts its work). The minute
  // only keeps a watcher that never does it from hanging the run: a busy
  // machine can hold the watcher's thread back for seconds.
  template <class Fn>
  bool loop_until(Fn done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > 60s) return false;
      // Each 5 ms slice runs whatever the watcher has posted to the loop; `done` is checked again
      // between slices.
      w.p.run_pending_for(5ms);
    }
    return true;
  }
};

// Of the five entries, two survive. [1,2,3] is too short, [0,0,-1,5] has a negative width and
// "text" is not an array. The five-element entry keeps its four numbers, 10,20,30,40, once the
// text is dropped.
TEST(CompanionHits, KeepsOnlyWellFormedAreasAndRefusesNonArrays) {
  RequestWorld f;
  json five = json::parse(R"([[0,0,50,50],[10,20,"t",30,40],[1,2,3],[0,0,-1,5],"text"])");
  auto r = f.call("companion:hits", five);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  auto areas = f.areas();
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ((std::vector<double>{areas[0].x, areas[0].y, areas[0].width, areas[0].height}),
            (std::vector<double>{0, 0, 50, 50}));
  EXPECT_EQ((std::vector<double>{areas[1].x, areas[1].y, areas[1].width, areas[1].height}),
            (std::vector<double>{10, 20, 30, 40}));

  // A non-array argument is refused with a text, and the areas stored by the earlier call stay as
  // they were.
  auto refused = f.call("companion:hits", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The companion areas were not accepted.");
  EXPECT_EQ(f.areas().size(), 2u);

  // An empty array is accepted and clears every area.
  ASSERT_TRUE(f.call("companion:hits", json::array()));
  EXPECT_TRUE(f.areas().empty());
}

// The window is at 1000,500 and the area spans logical 0 to 40. At 150 %, cursor x 1060 is 60
// physical pixels in, 60 / 1.5 = 40, which is the excluded right edge. At 1059 it is about 39.3,
// inside.
TEST(CompanionHits, HitTestIsInLogicalPixelsWithExclusiveRightAndBottomEdges) {
  const std::vector<HitArea> areas{{0, 0, 40, 40}};
  const platform::Rect window{1000, 500, 252, 264};
  static const struct {
    const char* name;
    Point cursor;
    double scale;
    bool over;
  } kCases[] = {
      {"150 %: 60 physical is logical 40, outside", {1060, 510}, 1.5, false},
      {"150 %: 59 physical is inside", {1059, 510}, 1.5, true},
      {"100 %: 40 is outside", {1040, 510}, 1.0, false},
      {"100 %: top-left corner is inside", {1000, 500}, 1.0, true},
      {"left of the window", {999, 510}, 1.0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_over_companion(areas, window, c.cursor, c.scale), c.over);
  }
}

// Width and height must lie between 40 and 1600, and all four keys must be numbers. Sizes round
// half up. The position is clamped into kMain's 1920 by 1040 work area, so x 1e12 becomes 1920 -
// 100 = 1820 and y 5000 becomes 1040 - 100 = 940.
TEST(CompanionBounds, ChecksTheSizeClampsIntoTheWorkAreaAndSavesOnlyOutsideADrag) {
  RequestWorld f;
  static const struct {
    const char* name;
    json arg;
    const char* answer;  // JSON, or the failure text
  } kCases[] = {
      {"w 39", {{"x", 10}, {"y", 10}, {"w", 39}, {"h", 100}}, "The companion size was not accepted."},
      {"w 1601", {{"x", 10}, {"y", 10}, {"w", 1601}, {"h", 100}}, "The companion size was not accepted."},
      {"h missing", {{"x", 10}, {"y", 10}, {"w", 100}}, "The companion size was not accepted."},
      {"x as text", {{"x", "10"}, {"y", 10}, {"w", 100}, {"h", 100}}, "The companion size was not accepted."},
      {"w 40.4 is 40", {{"x", 10}, {"y", 10}, {"w", 40.4}, {"h", 40}}, R"({"h":40,"w":40,"x":10,"y":10})"},
      {"w 40.5 rounds up", {{"x", 10}, {"y", 10}, {"w", 40.5}, {"h", 40}}, R"({"h":40,"w":41,"x":10,"y":10})"},
      {"x -500 clamps to 0", {{"x", -500}, {"y", 10}, {"w", 100}, {"h", 100}}, R"({"h":100,"w":100,"x":0,"y":10})"},
      {"far down right", {{"x", 1e12}, {"y", 5000}, {"w", 100}, {"h", 100}}, R"({"h":100,"w":100,"x":1820,"y":940})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = f.call("companion:bounds", c.arg);
    EXPECT_EQ(r ? r->dump() : r.error(), c.answer);
  }
  // None of these calls asked to save, so the file still holds only the visibility flag.
  EXPECT_EQ(f.read_file(), R"({"hidden":false})");

  // During a drag, save is ignored: the window moves to 300, but nothing is written.
  f.w.app.companion->dragging = true;
  ASSERT_TRUE(f.call("companion:bounds", {{"x", 300}, {"y", 200}, {"w", 168}, {"h", 176}, {"save", true}}));
  EXPECT_EQ(f.w.p.window("companion")->info.outer.x, 300);
  EXPECT_EQ(f.read_file(), R"({"hidden":false})");

  f.w.app.companion->dragging = false;
  // The text "true" is not honoured; only the JSON true stores x and y, as the next call shows.
  ASSERT_TRUE(f.call("companion:bounds", {{"x", 301}, {"y", 200}, {"w", 168}, {"h", 176}, {"save", "true"}}));
  EXPECT_EQ(f.read_file(), R"({"hidden":false})");
  ASSERT_TRUE(f.call("companion:bounds", {{"x", 302}, {"y", 200}, {"w", 168}, {"h", 176}, {"save", true}}));
  EXPECT_EQ(f.read_file(), R"({"hidden":false,"x":302,"y":200})");
}

// A second monitor is placed left of kMain. Its work area starts at -1900 and is 1900 wide.
TEST(CompanionGeometry, ProbesTheGivenCoordinateAndTheCentreForTheOther) {
  RequestWorld f;
  const Monitor left{{-1920, 0, 1920, 1080}, {-1900, 0, 1900, 1080}, false};
  f.w.p.set_monitors({kMain, left});
  ASSERT_TRUE(f.call("companion:bounds", {{"x", 100}, {"y", 100}, {"w", 168}, {"h", 176}}));
  // With no argument, the work area is taken from the monitor under the window's centre, 184,188.
  auto own = f.call("companion:geometry");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->dump(),
            R"({"scale":1.0,"window":{"h":176,"w":168,"x":100,"y":100},"work":{"h":1040,"w":1920,"x":0,"y":0}})");
  // Given only x, -100 is probed together with the centre's y, 188, which lands on the left
  // monitor.
  auto only_x = f.call("companion:geometry", {{"x", -100}});
  ASSERT_TRUE(only_x);
  EXPECT_EQ((*only_x)["work"].dump(), R"({"h":1080,"w":1900,"x":-1900,"y":0})");

  // With no monitors at all, geometry fails instead of inventing an area.
  f.w.p.set_monitors({});
  auto none = f.call("companion:geometry");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No monitor was found.");
}

// With no window built, there is no window to measure, so the request fails.
TEST(CompanionGeometry, NotReadyWithoutAWindow) {
  RequestWorld f(false);
  auto r = f.call("companion:geometry");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The companion window is not ready.");
}

// In every case the command answers null and brings the hidden main window up with focus. Only a
// path passes on as desktop:navigate if it is ASCII, has no spaces, starts with one slash, is at
// most 200 bytes, and holds no "//", ".." or colon.
TEST(CompanionOpenApp, BringsTheMainWindowForwardAndSendsOnlyAcceptablePaths) {
  static const struct {
    const char* name;
    json path;
    bool sent;
  } kCases[] = {
      {"a plain path with a query", "/settings?tab=voice", true},
      {"200 bytes", "/" + std::string(199, 'a'), true},
      {"two slashes", "//evil.example/x", false},
      {"two dots", "/a/../b", false},
      {"a space", "/a b", false},
      {"201 bytes", "/" + std::string(200, 'a'), false},
      {"a non-ASCII letter", "/caf\xc3\xa9", false},
      {"a number", 5, false},
      {"empty", "", false},
      {"no leading slash", "settings", false},
      {"a colon", "/javascript:x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestWorld f(false);
    (void)f.w.p.hide("main");
    auto r = f.call("companion:open-app", c.path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(f.w.p.window("main")->info.visible);
    EXPECT_TRUE(f.w.p.window("main")->info.focused);
    auto sent = f.w.emitted_events("desktop:navigate");
    // The event's payload is the path dumped as JSON, so it arrives quoted.
    EXPECT_EQ(sent, c.sent ? std::vector<std::string>{c.path.dump()} : std::vector<std::string>{});
  }
  // Only a closed main window makes the command fail, with the shared closed-window text.
  RequestWorld closed(false);
  ASSERT_TRUE(closed.w.p.close("main"));
  auto r = closed.call("companion:open-app", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The main window is closed.");
}

// Asked by the main page, the command reports the hot key and visibility. A hide asked by the
// companion is reported with from_pet true, and an unknown command answers null, not a failure.
TEST(CompanionState, ReportsTheShortcutAndVisibility) {
  RequestWorld f(false);
  auto hidden = f.w.on_worker([&] { return companion_request(f.w.app, "main", "companion:state", nullptr); });
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->dump(), R"({"shortcut":"Ctrl+Alt+Z","visible":false})");
  auto toggled = f.call("companion:toggle");
  ASSERT_TRUE(toggled);
  EXPECT_EQ(toggled->dump(), R"({"visible":true})");
  EXPECT_EQ(f.call("companion:state")->dump(), R"({"shortcut":"Ctrl+Alt+Z","visible":true})");
  ASSERT_TRUE(f.call("companion:hide"));
  EXPECT_EQ(f.w.emitted_events("desktop:companion").back(), R"({"from_pet":true,"visible":false})");
  EXPECT_TRUE(f.call("companion:unknown")->is_null());
}

// With the button up, no drag starts and the flag stays clear.
TEST(CompanionDrag, StartsOnlyWhileTheLeftButtonIsDown) {
  RequestWorld f;
  Companion& c = *f.w.app.companion;
  f.w.p.set_pointer(platform::PointerState{10, 10, false});
  EXPECT_EQ(f.call("companion:drag")->dump(), R"({"started":false})");
  EXPECT_FALSE(c.dragging.load());

  // Click-through is set first to show that a started drag clears it, both in the flag and on the
  // platform window, before move_drag is issued.
  c.click_through = true;
  f.w.p.set_pointer(platform::PointerState{10, 10, true});
  EXPECT_EQ(f.call("companion:drag")->dump(), R"({"started":true})");
  EXPECT_TRUE(c.dragging.load());
  EXPECT_FALSE(c.click_through.load());
  EXPECT_FALSE(f.w.p.window("companion")->click_through);
  auto ops = f.w.p.ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "move_drag companion"), ops.end());

  // When move_drag fails, its text is passed through and dragging is left false.
  c.dragging = false;
  f.w.p.fail_operation("move_drag", "no window manager");
  auto failed = f.call("companion:drag");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no window manager");
  EXPECT_FALSE(c.dragging.load());
}

// The JSON true makes the window focusable and focuses it. The text "true" turns focusability off,
// and a platform refusal comes back as the failure text.
TEST(CompanionFocus, OnlyTheJsonTrueMakesTheWindowFocusable) {
  RequestWorld f;
  ASSERT_TRUE(f.call("companion:focus", true));
  EXPECT_TRUE(f.w.p.window("companion")->focusable);
  EXPECT_TRUE(f.w.p.window("companion")->info.focused);
  ASSERT_TRUE(f.call("companion:focus", "true"));
  EXPECT_FALSE(f.w.p.window("companion")->focusable);
  f.w.p.fail_operation("focusable", "refused");
  auto r = f.call("companion:focus", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
}

// The window is at 100,100 and its area covers screen 100 to 150 on both axes.
TEST(CompanionWatcher, LetsClicksThroughOffTheAreasAndEndsADragWhenTheButtonIsReleased) {
  RequestWorld f;
  Companion& c = *f.w.app.companion;
  ASSERT_TRUE(f.call("companion:bounds", {{"x", 100}, {"y", 100}, {"w", 168}, {"h", 176}}));
  ASSERT_TRUE(f.call("companion:hits", json::parse("[[0,0,50,50]]")));

  // A pointer outside the window, with no button held, turns click-through on.
  f.w.p.set_pointer(platform::PointerState{5, 5, false});  // outside the window, button up
  ASSERT_TRUE(f.loop_until([&] { return f.w.p.window("companion")->click_through; }));
  // At 120,120 the pointer is over the area, so click-through goes off.
  f.w.p.set_pointer(platform::PointerState{120, 120, false});  // over the area
  ASSERT_TRUE(f.loop_until([&] { return !f.w.p.window("companion")->click_through; }));
  // 250,250 is off the area, but the held button keeps click-through off. The sleep gives the
  // watcher time to change it if it were going to, and hover was reported just twice.
  f.w.p.set_pointer(platform::PointerState{250, 250, true});  // off the area with the button held
  std::this_thread::sleep_for(100ms);
  f.w.p.run_pending();
  EXPECT_FALSE(f.w.p.window("companion")->click_through);
  EXPECT_EQ(f.w.emitted_events("companion:hover"), (std::vector<std::string>{R"({"inside":false})", R"({"inside":true})"}));

  // A drag that left the window half off the right edge: on release it is
  // pulled back into the work area and its place is stored.
  f.w.p.set_pointer(platform::PointerState{1900, 500, true});
  ASSERT_EQ(f.call("companion:drag")->dump(), R"({"started":true})");
  (void)f.w.p.set_outer_position("companion", 1850, 500);
  f.w.p.fire_window_event("companion", platform::WindowEvent::moved);
  EXPECT_EQ(f.w.emitted_events("companion:moved"), std::vector<std::string>{R"({"dx":1750,"dy":400})"});
  f.w.p.set_pointer(platform::PointerState{1900, 500, false});
  // On release, the watcher ends the drag, emits drag-end, pulls x back to 1752, saves it and
  // clears last_drag_position.
  ASSERT_TRUE(f.loop_until([&] { return !c.dragging.load() && !f.w.emitted_events("companion:drag-end").empty(); }));
  EXPECT_EQ(f.w.emitted_events("companion:drag-end"), std::vector<std::string>{"null"});
  EXPECT_EQ(f.w.p.window("companion")->info.outer.x, 1920 - 168);
  EXPECT_EQ(f.read_file(), R"({"hidden":false,"x":1752,"y":500})");
  std::lock_guard g(c.last_drag_lock);
  EXPECT_FALSE(c.last_drag_position);
}

// The pointer rests outside and unpressed, so no drag or hover is in play while the window is
// moved.
TEST(CompanionWatcher, PullsAWindowLeftOutsideItsWorkAreaBack) {
  RequestWorld f;
  f.w.p.set_pointer(platform::PointerState{5, 5, false});
  // Moved by something else, half below the work area's bottom.
  ASSERT_TRUE(f.w.p.set_outer_position("companion", 600, 1000));
  // The position is stored by the watcher right after the move.
  ASSERT_TRUE(f.loop_until([&] {
    // A bottom edge at 1000 + 176 lies below the work area's 1040, so y becomes 1040 - 176 = 864
    // and x stays at 600.
    return f.w.p.window("companion")->info.outer.y == 1040 - 176 && f.read_file().find("\"y\"") != std::string::npos;
  }));
  EXPECT_EQ(f.w.p.window("companion")->info.outer.x, 600);
  EXPECT_EQ(f.read_file(), R"({"hidden":false,"x":600,"y":864})");
}

// A move outside a drag emits nothing.
TEST(CompanionWindowEvents, MovesCountOnlyDuringADragAndScaleChangesAreReported) {
  RequestWorld f;
  Companion& c = *f.w.app.companion;
  (void)f.w.p.set_outer_position("companion", 10, 10);
  f.w.p.fire_window_event("companion", platform::WindowEvent::moved);
  EXPECT_TRUE(f.w.emitted_events("companion:moved").empty());
  // During a drag, moves are measured from last_drag_position. Firing at the same 10,10 emits
  // nothing, and moving to 4,30 gives dx -6, dy 20.
  c.dragging = true;
  {
    std::lock_guard g(c.last_drag_lock);
    c.last_drag_position = std::pair{10, 10};
  }
  f.w.p.fire_window_event("companion", platform::WindowEvent::moved);  // same place: nothing
  (void)f.w.p.set_outer_position("companion", 4, 30);
  f.w.p.fire_window_event("companion", platform::WindowEvent::moved);
  EXPECT_EQ(f.w.emitted_events("companion:moved"), std::vector<std::string>{R"({"dx":-6,"dy":20})"});
  c.dragging = false;
  // A scale change is reported as null whether or not a drag is on.
  f.w.p.fire_window_event("companion", platform::WindowEvent::scale_changed);
  EXPECT_EQ(f.w.emitted_events("companion:scale"), std::vector<std::string>{"null"});
}

// When the key cannot be grabbed, run_companion_hotkey returns after one line naming the key and
// the platform's text. Toggling from the main thread still shows the companion.
TEST(CompanionHotKey, ATakenKeyIsReportedOnceAndAPressTogglesOnTheLoop) {
  RequestWorld f(false);
  f.w.p.hot_key_answer = platform::fail("BadAccess (attempt to access private resource denied)");
  ::testing::internal::CaptureStderr();
  run_companion_hotkey(f.w.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "desktop companion: Ctrl+Alt+Z is taken by another program (BadAccess (attempt to access private "
            "resource denied))\n");
  toggle_companion_on_main_thread(f.w.app);
  EXPECT_TRUE(companion_visible(f.w.app));
}

// The hot-key thread, the watcher and the window's event handler, when a
// platform call throws, say so on the error output and end on their own: the
// toggle still works without the hot key, the watcher lets the next window
// start a new one, and the window goes on without the event.
TEST(CompanionThreads, AThrowingBodyIsLoggedAndTheProgramGoesOn) {
  {
    SCOPED_TRACE("hot key");
    RequestWorld f(false);
    f.w.p.throw_from("hot_key", "no key grab");
    ::testing::internal::CaptureStderr();
    run_companion_hotkey(f.w.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the companion hot-key thread failed: no key grab\n");
    toggle_companion_on_main_thread(f.w.app);
    EXPECT_TRUE(companion_visible(f.w.app));
  }
  {
    SCOPED_TRACE("watcher");
    RequestWorld f(false);
    Companion& c = *f.w.app.companion;
    f.w.p.throw_from("probe", "no display");
    // The flag is set first, so clearing it shows that the throwing watcher gave up its place for
    // the next window's watcher.
    c.watcher_running = true;
    ::testing::internal::CaptureStderr();
    watch_companion_hover(f.w.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the companion watcher failed: no display\n");
    EXPECT_FALSE(c.watcher_running.load());
  }
  {
    SCOPED_TRACE("window event");
    RequestWorld f;
    f.w.app.companion->dragging = true;
    f.w.p.throw_from("window_info", "no window");
    ::testing::internal::CaptureStderr();
    // The handler swallows the throw, and the event reports false.
    EXPECT_FALSE(f.w.p.fire_window_event("companion", platform::WindowEvent::moved));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "the companion window's event handler failed: no window\n");
  }
}

// 2.5 gives 3 and -2.5 gives -3, so halves round away from zero. ±1e300 saturate to the int32
// bounds. Text, a missing key or a non-object give no value.
TEST(CompanionJson, I32RoundsHalfAwayFromZeroAndSaturates) {
  static const struct {
    const char* arg;
    std::optional<std::int32_t> value;
  } kCases[] = {
      {R"({"x":2.5})", 3},          {R"({"x":-2.5})", -3},         {R"({"x":1e300})", 2147483647},
      {R"({"x":-1e300})", -2147483648}, {R"({"x":"1"})", std::nullopt}, {R"({"y":1})", std::nullopt},
      {"[1]", std::nullopt},        {R"({"x":7})", 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(json_i32(json::parse(c.arg), "x"), c.value);
  }
}

}  // namespace
}  // namespace vorq
