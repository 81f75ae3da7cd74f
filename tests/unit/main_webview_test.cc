/*
 * Tests the main web view's operations through ShellWorld, whose `p` is a HeadlessPlatform and
 * whose `app.shell` holds the view state. The tests cover zoom stepping and its publication as
 * desktop:state, back and forward steps, devtools protocol calls sent one after another, and a
 * reload that waits on the shell's page-load waiter. Events are read from `w.emitted_events` only
 * after `w.drain()`. Some calls are made through `w.on_worker`, while others post work that shows
 * in `p.ops()` only after `run_pending`.
 */
#include "core/main_webview.h"

#include <gtest/gtest.h>

#include "support/shell_world.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::ShellWorld;

TEST(Zoom, Stepping) {
  static const struct {
    double from;
    int step;
    double to;
  } kCases[] = {
      {1.0, -1, 0.9}, {0.9, -1, 0.8},   {1.0, +1, 1.1},   {2.0, +1, 2.0},    {0.5, -1, 0.5},
      {0.95, +1, 1.1}, {0.95, -1, 0.9}, {0.6705, +1, 0.75}, {0.6705, -1, 0.5},
      {0.668, +1, 1.1}, {1.75, +1, 2.0}, {0.67, 0, 1.0},   {2.0, 0, 1.0},     {1.25, 0, 1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from) + " step " + std::to_string(c.step));
    // The trace names the row, so a failing case shows its start and step.
    EXPECT_DOUBLE_EQ(next_zoom(c.from, c.step), c.to);
  }
}

TEST(Zoom, SetsTheViewStoresAndPublishes) {
  ShellWorld w;
  // A successful step changes both the view's zoom and `shell->zoom`, then publishes one
  // desktop:state carrying the new value.
  ASSERT_TRUE(w.on_worker([&] { return zoom_main(w.app, +1); }));
  EXPECT_DOUBLE_EQ(w.p.zoom("main"), 1.1);
  EXPECT_DOUBLE_EQ(w.app.shell->zoom, 1.1);
  w.drain();
  ASSERT_EQ(w.emitted_events("desktop:state").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(w.emitted_events("desktop:state")[0])["zoom"], 1.1);

  // At the top it stays, and still publishes.
  w.app.shell->zoom = 2.0;
  ASSERT_TRUE(w.on_worker([&] { return zoom_main(w.app, +1); }));
  w.drain();
  EXPECT_EQ(w.emitted_events("desktop:state").size(), 2u);
  EXPECT_DOUBLE_EQ(w.app.shell->zoom, 2.0);
}

TEST(Zoom, AFailedSetKeepsTheZoomAndPublishesNothing) {
  ShellWorld w;
  // The zoom operation fails: the error is the platform's message unchanged, `shell->zoom` keeps
  // its starting 1.0, and nothing is published.
  w.p.fail_operation("zoom", "the view is gone");
  auto r = w.on_worker([&] { return zoom_main(w.app, -1); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the view is gone");
  EXPECT_DOUBLE_EQ(w.app.shell->zoom, 1.0);
  w.drain();
  EXPECT_TRUE(w.emitted_events("desktop:state").empty());
}

TEST(History, StepsArePostedAndHistoryChangesPublish) {
  ShellWorld w;
  // `false` steps back and `true` steps forward, as the "back main" and "forward main" operations
  // show; both appear only after the loop runs.
  ASSERT_TRUE(main_history_step(w.app, false));
  ASSERT_TRUE(main_history_step(w.app, true));
  w.p.run_pending();
  auto ops = w.p.ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "back main"), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "forward main"), ops.end());

  // With the handlers installed, two history changes in a row yield a single desktop:state after
  // draining.
  install_main_webview_handlers(w.app);
  w.p.fire_history_changed("main");
  w.p.fire_history_changed("main");
  w.drain();
  EXPECT_EQ(w.emitted_events("desktop:state").size(), 1u);
}

// Keeps only the protocol operations, in the order they were sent.
std::vector<std::string> protocol_ops(ShellWorld& w) {
  std::vector<std::string> out;
  for (const auto& o : w.p.ops())
    if (o.starts_with("protocol ")) out.push_back(o);
  return out;
}

TEST(ProtocolCalls, EachStartsAfterThePreviousCompleted) {
  ShellWorld w;
  // Held calls stay open until `complete_protocol_call`, so the test can see whether the next call
  // starts before the previous one ends.
  w.p.hold_protocol_calls(true);
  ASSERT_TRUE(run_devtools_calls(w.app, "main", {{"Network.clearBrowserCache", "{}"}, {"Page.reload", R"({"ignoreCache":true})"}}));
  w.p.run_pending();
  EXPECT_EQ(protocol_ops(w), (std::vector<std::string>{"protocol main Network.clearBrowserCache {}"}));
  // The reload starts only once the cache is cleared.
  ASSERT_TRUE(w.p.complete_protocol_call());
  w.p.run_pending();
  EXPECT_EQ(protocol_ops(w), (std::vector<std::string>{"protocol main Network.clearBrowserCache {}",
                                                       R"(protocol main Page.reload {"ignoreCache":true})"}));
}

// The first method cannot start; `run_devtools_calls` still returns success, but the reload is
// never sent, so only one protocol operation is recorded.
TEST(ProtocolCalls, ACallThatCannotStartDropsTheRest) {
  ShellWorld w;
  w.p.fail_protocol_method("Network.clearBrowserCache", "not here");
  ASSERT_TRUE(run_devtools_calls(w.app, "main", {{"Network.clearBrowserCache", "{}"}, {"Page.reload", "{}"}}));
  w.p.run_pending();
  EXPECT_EQ(protocol_ops(w).size(), 1u);
}

// The loader thread polls every 5 ms under the waiter's lock until `reload_main_and_wait` has
// installed a waiter, then fulfils it and clears it, as the page-load hook would.
TEST(Reload, WaitsForTheNextFinishedLoad) {
  ShellWorld w;
  auto r = w.on_worker([&] {
    // The page-load hook's part: take the waiter and signal it.
    std::thread loader([&] {
      while (true) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard hold(w.app.shell->page_load_waiter_lock);
        if (w.app.shell->page_load_waiter) {
          w.app.shell->page_load_waiter->set_value();
          w.app.shell->page_load_waiter.reset();
          break;
        }
      }
    });
    auto result = reload_main_and_wait(w.app);
    loader.join();
    return result;
  });
  EXPECT_TRUE(r) << r.error();
  // The waiter is cleared by the loader, so none is left behind after a successful reload.
  EXPECT_FALSE(w.app.shell->page_load_waiter);
}

TEST(Reload, AFailedReloadKeepsTheWaiter) {
  ShellWorld w;
  w.p.fail_operation("reload", "no such view");
  auto r = w.on_worker([&] { return reload_main_and_wait(w.app); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The window could not reload (no such view).");
  // When the reload itself fails, the waiter stays installed; the test asserts this state as it
  // is.
  EXPECT_TRUE(w.app.shell->page_load_waiter);
}

// Here the waiter is cleared without ever being fulfilled, which turns the wait into the "did not
// finish reloading" failure.
TEST(Reload, AWaiterDroppedUnsignalledFails) {
  ShellWorld w;
  auto r = w.on_worker([&] {
    std::thread dropper([&] {
      while (true) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard hold(w.app.shell->page_load_waiter_lock);
        if (w.app.shell->page_load_waiter) {
          w.app.shell->page_load_waiter.reset();
          break;
        }
      }
    });
    auto result = reload_main_and_wait(w.app);
    dropper.join();
    return result;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The window did not finish reloading.");
  EXPECT_FALSE(w.app.shell->page_load_waiter);
}

}  // namespace
}  // namespace vorq
