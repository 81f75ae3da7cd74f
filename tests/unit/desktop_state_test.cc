/*
 * Tests the desktop state record, the publisher that sends it as "desktop:state" events and the
 * builder that fills it by asking the loop about the main window. The tests use ShellWorld's fake
 * platform, whose loop runs only when a test pumps it, so each test decides whether the loop's
 * questions get answered. The publisher tests check timing and how requests are folded together.
 * The payload tests check what each field reads and what it falls back to when a question fails or
 * gets no answer.
 */
#include "core/desktop_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/shell_world.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ShellWorld;

// The expected text lists the keys sorted, as the JSON object dumps them, and "packaged" defaults
// to true. JSON has no NaN or infinity, so both must come out as null rather than as invalid text.
TEST(DesktopState, JsonKeysAndNullZoom) {
  DesktopState s;
  s.can_go_back = true;
  s.zoom = 1.25;
  EXPECT_EQ(s.to_json().dump(),
            R"({"canGoBack":true,"canGoForward":false,"fullscreen":false,"maximized":false,"packaged":true,"zoom":1.25})");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    s.zoom = bad;
    EXPECT_TRUE(s.to_json()["zoom"].is_null());
  }
}

// Runs the loop until `count` desktop:state events went out or `limit` passed.
std::vector<std::string> wait_states(ShellWorld& w, std::size_t count, std::chrono::milliseconds limit) {
  // Deadline for the whole wait; the loop is pumped in 5ms slices so the publisher's timer and its
  // questions to the loop can run.
  auto end = Clock::now() + limit;
  while (w.emitted_events("desktop:state").size() < count && Clock::now() < end) w.p.run_pending_for(5ms);
  return w.emitted_events("desktop:state");
}

// Twenty requests in a row must fold into one event, sent no sooner than 80ms after the first
// request, carrying the navigation state set beforehand.
TEST(DesktopStatePublisher, ABurstGivesOnePublication80msAfterItsFirstRequest) {
  ShellWorld w;
  w.p.set_navigation_state("main", {true, true});
  auto first = Clock::now();
  for (int i = 0; i < 20; ++i) schedule_desktop_state(w.app);
  auto states = wait_states(w, 1, 2s);
  auto sent = Clock::now();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_GE(sent - first, 80ms);
  EXPECT_EQ(states[0],
            R"({"canGoBack":true,"canGoForward":true,"fullscreen":false,"maximized":false,"packaged":true,"zoom":1.0})");
  // Nothing more follows the burst.
  w.drain();
  // Sleeping past another 80ms window and running whatever is pending would expose a second event
  // left queued by the burst.
  std::this_thread::sleep_for(150ms);
  w.p.run_pending();
  EXPECT_EQ(w.emitted_events("desktop:state").size(), 1u);
}

TEST(DesktopStatePublisher, AChangeWhileTheStateIsReadGivesASecondPublication) {
  ShellWorld w;
  schedule_desktop_state(w.app);
  // The publisher's question to the loop shows it has cleared the flag and is
  // reading the state; a change now must not be folded into this publication.
  ASSERT_TRUE(w.p.wait_for_task(2s));
  EXPECT_FALSE(w.app.shell->desktop_state_pending.load());
  // The flag is clear again, so this request must schedule a new publication instead of being
  // absorbed: two events in total.
  schedule_desktop_state(w.app);
  auto states = wait_states(w, 2, 3s);
  EXPECT_EQ(states.size(), 2u);
}

// With only the logs window nothing is emitted, yet the pending flag still ends cleared.
TEST(DesktopStatePublisher, NothingWithoutAMainWindow) {
  ShellWorld w{"logs"};
  schedule_desktop_state(w.app);
  w.drain();
  EXPECT_TRUE(w.p.emitted().empty());
  EXPECT_FALSE(w.app.shell->desktop_state_pending.load());
}

TEST(DesktopStatePayload, ReadsWindowAndShell) {
  ShellWorld w;
  ASSERT_TRUE(w.p.maximize("main"));
  ASSERT_TRUE(w.p.set_fullscreen("main", true));
  w.p.set_navigation_state("main", {false, true});
  w.app.shell->packaged = false;
  w.app.shell->zoom = 0.8;
  // on_worker runs the builder off the loop while the loop stays free to answer its window
  // questions.
  auto s = w.on_worker([&] { return desktop_state_payload(w.app); });
  EXPECT_FALSE(s.can_go_back);
  EXPECT_TRUE(s.can_go_forward);
  EXPECT_TRUE(s.fullscreen);
  EXPECT_TRUE(s.maximized);
  EXPECT_FALSE(s.packaged);
  EXPECT_DOUBLE_EQ(s.zoom, 0.8);
}

// A failed navigation question yields false for both directions, not an error.
TEST(DesktopStatePayload, FailedQuestionsCountAsFalse) {
  ShellWorld w;
  w.p.set_navigation_state("main", {true, true});
  w.p.fail_operation("navigation_state", "the view is gone");
  auto s = w.on_worker([&] { return desktop_state_payload(w.app); });
  EXPECT_FALSE(s.can_go_back);
  EXPECT_FALSE(s.can_go_forward);
}

TEST(DesktopStatePayload, ALoopThatDoesNotAnswerWithin2sGivesFalse) {
  ShellWorld w;
  w.p.set_navigation_state("main", {true, true});
  ASSERT_TRUE(w.p.maximize("main"));
  // Nobody runs the loop while the payload is read.
  auto s = std::async(std::launch::async, [&] { return desktop_state_payload(w.app); }).get();
  EXPECT_FALSE(s.can_go_back);
  EXPECT_FALSE(s.can_go_forward);
  EXPECT_FALSE(s.maximized);
  w.p.run_pending();  // the late question finds nobody waiting
}

}  // namespace
}  // namespace vorq
