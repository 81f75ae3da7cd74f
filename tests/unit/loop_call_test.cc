#include "platform/loop_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "support/headless_platform.h"

namespace vorq::platform {
namespace {

using namespace std::chrono_literals;

// Far beyond any case: a call that waited this long would show as a hang.
constexpr auto kLong = 3min;

// A window call that throws is a failure its caller hears at once, whether
// it ran inline on the loop thread or was posted from a worker, rather than
// an end of the program or a wait for the limit.
TEST(CallOnLoop, ACallThatThrowsIsAFailureForItsCaller) {
  testing::HeadlessPlatform p;
  auto throws = []() -> int { throw std::runtime_error("no such window"); };
  auto throws_no_exception = [] { throw 7; };
  const std::unexpected<std::string> named("The window failed: no such window");
  const std::unexpected<std::string> unnamed("The window failed.");

  EXPECT_EQ(call_on_loop(p, throws, kLong), named);
  EXPECT_EQ(call_on_loop(p, throws_no_exception, kLong), unnamed);

  auto from_worker = std::async(std::launch::async, [&] { return call_on_loop(p, throws, kLong); });
  auto void_from_worker = std::async(std::launch::async, [&] { return call_on_loop(p, throws_no_exception, kLong); });
  while (from_worker.wait_for(0s) != std::future_status::ready ||
         void_from_worker.wait_for(0s) != std::future_status::ready) {
    (void)p.run_pending_for(100ms);
  }
  EXPECT_EQ(from_worker.get(), named);
  EXPECT_EQ(void_from_worker.get(), unnamed);
}

}  // namespace
}  // namespace vorq::platform
