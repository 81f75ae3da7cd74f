// A small world for shell-logic tests: the generated context, the headless
// platform, an App with its states, and the windows a test asks for. The
// test's thread is the event-loop thread, so window operations made on it run
// inline; work from other threads waits until the test runs the loop.
#pragma once

#include <chrono>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/desktop_state.h"
#include "support/headless_platform.h"
#include "support/worker_call.h"

namespace vorq::testing {

// Closes the companion window, if any, and runs the loop until its watcher
// thread (which holds `app`) has seen it gone and ended.
inline void end_companion(HeadlessPlatform& p, App& app) {
  p.run_pending();
  if (p.window_exists("companion")) (void)p.close("companion");
  while (app.companion && app.companion->watcher_running.load()) p.run_pending_for(std::chrono::milliseconds(5));
  p.run_pending();
}

struct ShellWorld {
  AppContext context = generate_app_context(AssetSet{});
  HeadlessPlatform p;
  App app{p, {}, std::make_unique<Shell>(), std::make_unique<Companion>(), std::make_unique<Web>()};

  explicit ShellWorld(std::initializer_list<const char*> windows = {"main"}) {
    p.run_pending();  // the test's thread runs the loop
    (void)p.build(context, {});
    app.shell->boot_fn = [](App&) {};
    for (const char* label : windows) add_window(label);
  }

  // Waits for every desktop:state publisher to end (they hold `app`), running
  // the loop meanwhile.
  ~ShellWorld() {
    end_companion(p, app);
    drain();
  }

  void drain() {
    while (desktop_state_publishers.load() > 0) p.run_pending_for(std::chrono::milliseconds(5));
    p.run_pending();
  }

  void add_window(const std::string& label, const std::string& url = "") {
    WindowConfig c;
    c.label = label;
    (void)p.create_window({c, {}, {}});
    if (!url.empty()) p.fire_page_load(label, url);
  }

  // Runs `fn` on a thread of its own, as commands run, while this thread
  // runs the loop; gives its result.
  template <class Fn>
  auto on_worker(Fn fn) {
    return run_on_worker(p, std::move(fn), true);
  }

  std::vector<std::string> emitted_events(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : p.emitted())
      if (e.event == event) out.push_back(e.payload.dump());
    return out;
  }
};

}  // namespace vorq::testing
