// Runs a call on a thread of its own, as commands run, while the test's
// thread plays the headless event loop until the call has ended.
#pragma once

#include <chrono>
#include <future>
#include <utility>

#include "support/headless_platform.h"

namespace vorq::testing {

// Gives `fn`'s result. With `run_posted_last` the tasks `fn` posted last have
// run too; without, they may still be waiting.
template <class Fn>
auto run_on_worker(HeadlessPlatform& p, Fn fn, bool run_posted_last) {
  auto result = std::async(std::launch::async, std::move(fn));
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    p.run_pending_for(std::chrono::milliseconds(5));
  if (run_posted_last) p.run_pending();
  return result.get();
}

}  // namespace vorq::testing
