// The main window showing a page of the local service (or `url`), for
// checks that run on a worker while the test's thread plays the event loop.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/headless_platform.h"
#include "support/worker_call.h"

namespace vorq::testing {

struct ServiceWindow {
  HeadlessPlatform platform;
  explicit ServiceWindow(const std::string& url = "http://127.0.0.1:3010/assistant/") { add_window("main", url); }
  void add_window(const char* label, const std::string& url) {
    EXPECT_TRUE(platform.create_window({WindowConfig{.label = label}, {}, {}}));
    platform.fire_page_load(label, url);
  }
  template <class Fn>
  auto run(Fn fn) {
    return run_on_worker(platform, std::move(fn), false);
  }
};

}  // namespace vorq::testing
