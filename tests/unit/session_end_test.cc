#include "app/session_end.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/headless_platform.h"

namespace vorq {
namespace {

using testing::HeadlessPlatform;

// Asked to end from outside, the program closes every window and quits the
// loop with the code a desktop session expects, instead of dying at once.
TEST(EndOnSignal, ClosesEveryWindowAndQuitsWithTheSignalsCode) {
  static const struct {
    const char* name;
    int signal;
    int code;
  } kCases[] = {
      {"logout's SIGTERM", SIGTERM, 0},
      {"a closed terminal's SIGHUP", SIGHUP, 0},
      {"Ctrl+C", SIGINT, 130},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HeadlessPlatform p;
    App app{p, {}, std::make_unique<Shell>(), std::make_unique<Companion>(), std::make_unique<Web>()};
    for (const char* label : {"splash", "main", "logs"}) {
      WindowConfig w;
      w.label = label;
      ASSERT_TRUE(p.create_window({w, {}, {}}));
    }
    end_on_signal(app, c.signal);
    p.run_pending();
    EXPECT_TRUE(p.window_labels().empty());
    EXPECT_TRUE(p.quit_called());
    EXPECT_EQ(p.exit_code(), c.code);
  }
}

}  // namespace
}  // namespace vorq
