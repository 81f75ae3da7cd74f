// The main window as commands need it: "closed" only when it is, and a loop
// that does not answer in time said as such, by every command that asks.
#include "core/command_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "features/companion/companion_requests.h"
#include "features/restart/restart_flow.h"
#include "support/shell_world.h"

namespace vorq {
namespace {

using testing::ShellWorld;

const std::string kClosed = "The main window is closed.";
const std::string kLate = "The window did not answer in time.";

// What a caller answered: "ok", or its failure text.
template <class R>
std::string text_of(const R& r) {
  return r ? std::string("ok") : r.error();
}

// Runs every call on a thread of its own, all at once, while nobody runs the
// loop, so that their questions to it go unanswered until each has given up;
// then the loop answers them late, to nobody.
std::vector<std::string> unanswered(ShellWorld& w, const std::vector<std::function<std::string()>>& calls) {
  std::vector<std::future<std::string>> asked;
  for (const auto& call : calls) asked.push_back(std::async(std::launch::async, call));
  std::vector<std::string> answers;
  for (auto& a : asked) answers.push_back(a.get());
  w.p.run_pending();
  return answers;
}

TEST(MainWindowOrError, ClosedOnlyWithoutTheWindowAndLateWhenTheLoopDoesNotAnswer) {
  const struct {
    const char* name;
    bool window;
    bool loop_answers;
    std::string expected;
  } kCases[] = {
      {"open, the loop answers", true, true, "main"},
      {"closed, the loop answers", false, true, kClosed},
      {"open, the loop does not answer", true, false, kLate},
      {"closed, the loop does not answer", false, false, kLate},
  };
  // All at once, so that the cases whose loop stays silent wait out the
  // limit together.
  std::vector<std::unique_ptr<ShellWorld>> worlds;
  std::vector<std::future<std::string>> asked;
  for (const auto& c : kCases) {
    auto& w = *worlds.emplace_back(std::make_unique<ShellWorld>(std::initializer_list<const char*>{"logs"}));
    if (c.window) w.add_window("main");
    asked.push_back(std::async(std::launch::async, [&w]() -> std::string {
      auto main = main_window_or_error(w.app);
      return main ? *main : main.error();
    }));
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    if (kCases[i].loop_answers) {
      while (asked[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        worlds[i]->p.run_pending_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(asked[i].get(), kCases[i].expected);
    worlds[i]->p.run_pending();  // a late answer, to nobody
  }
}

// Every command that needs the main window passes either text on to the page
// as it is.
TEST(MainWindowOrError, CallersPassTheTextOnUnchanged) {
  struct Caller {
    const char* name;
    std::function<std::string(App&)> call;
  };
  static const CallingWindow kMain{"main", "main"};
  static const json kNull = nullptr;
  auto dispatched = [](const char* id) {
    return [id](App& app) { return text_of(run_desktop_command(app, kMain, kCallerMain, id, kNull)); };
  };
  // Past the developer gate, which asks the owner first.
  auto developer = [](const char* id) {
    return [id](App& app) { return text_of(developer_command(CommandCall{app, kMain, kCallerMain, id, kNull})); };
  };
  const std::vector<Caller> callers = {
      {"dispatcher: view:zoom-in", dispatched("view:zoom-in")},
      {"dispatcher: window:state", dispatched("window:state")},
      {"dispatcher: app:open-browser", dispatched("app:open-browser")},
      {"dispatcher: theme", dispatched("theme")},
      {"developer: dev:devtools", developer("dev:devtools")},
      {"developer: dev:data-folder", developer("dev:data-folder")},
      {"restart", [](App& app) { return text_of(run_restart_flow(app, FlowMode::restart, default_restart_services())); }},
      {"companion: companion:open-app",
       [](App& app) { return text_of(companion_request(app, "companion", "companion:open-app", json("/chat"))); }},
  };

  {
    SCOPED_TRACE("no main window");
    ShellWorld w{"logs"};
    for (const auto& c : callers) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(w.on_worker([&] { return c.call(w.app); }), kClosed);
    }
  }
  {
    SCOPED_TRACE("a main window and a loop that does not answer");
    ShellWorld w{"main"};
    std::vector<std::function<std::string()>> calls;
    for (const auto& c : callers) calls.push_back([&w, &c] { return c.call(w.app); });
    std::vector<std::string> answers = unanswered(w, calls);
    for (std::size_t i = 0; i < callers.size(); ++i) {
      SCOPED_TRACE(callers[i].name);
      EXPECT_EQ(answers[i], kLate);
    }
  }
}

}  // namespace
}  // namespace vorq
