/*
 * Checks which windows and page addresses may send desktop commands to the shell, and how a page's
 * call reaches the command dispatcher. caller_kind and is_local_service_main take a window label,
 * a parsed address and whether the service is hosted, and give a caller kind; an empty result
 * means refused. The Authorize fixture reads a window's address first and then runs
 * authorize_desktop_command with it, so a test can move the window between calls.
 * invoke_page_command answers through its reply callback while the test pumps the platform's
 * pending work. When the command pool is full, it must answer busy at once and start nothing.
 */
#include "commands/page_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/tasks.h"

#include "support/shell_world.h"

namespace vorq {
namespace {

using testing::ShellWorld;

TEST(CallerRules, Kinds) {
  const char* hosted_page = "https://vorqagent.example/assistant/";
  static const struct {
    const char* label;
    const char* url;
    bool hosted;
    int kind;  // 0: refused
  } kCases[] = {
      {"main", "http://127.0.0.1:3010/assistant/", false, 1},
      {"main", "http://127.0.0.1:3010/assistant/", true, 1},
      {"main", "http://127.0.0.1:3010/anything?x#y", false, 1},
      {"main", "http://localhost:3010/assistant/", false, 0},
      {"main", "https://127.0.0.1:3010/", false, 0},
      {"main", "http://127.0.0.1/", false, 0},
      {"main", "http://127.0.0.1:3011/", false, 0},
      {"main", "http://user@127.0.0.1:3010/", false, 0},
      {"main", "http://:secret@127.0.0.1:3010/", false, 0},
      {"main", "http://user:@127.0.0.1:3010/", false, 0},
      {"main", hosted_page, false, 0},
      {"main", hosted_page, true, 1},
      {"main", "https://vorqagent.example:8443/", true, 0},
      {"main", "https://user@vorqagent.example/", true, 0},
      {"main", "http://vorqagent.example/", true, 0},
      {"main", "vorq://app/index.html", false, 0},
      {"splash", "vorq://app/index.html", false, 2},
      {"flow", "vorq://app/index.html?mode=restart", false, 2},
      {"splash", "vorq://app:8080/other/path", false, 2},
      {"logs", "vorq://app/logs.html", false, 4},
      {"splash", "http://127.0.0.1:3010/", false, 0},
      {"logs", "http://127.0.0.1:3010/", false, 0},
      {"flow", "http://vorq.localhost/", false, 0},
      {"companion", "http://127.0.0.1:3010/companion/", false, 16},
      {"companion", "http://127.0.0.1:3010/companion", false, 16},
      {"companion", "http://127.0.0.1:3010/companionship", false, 16},
      {"companion", "http://127.0.0.1:3010/", false, 0},
      {"companion", "http://127.0.0.1:3010/compan", false, 0},
      {"companion", "https://127.0.0.1:3010/companion/", false, 0},
      {"companion", "http://127.0.0.1/companion/", false, 0},
      {"companion", "http://user@127.0.0.1:3010/companion/", false, 0},
      {"companion", "vorq://app/index.html", false, 0},
      {"vorq-web", "http://127.0.0.1:3010/assistant/", false, 0},
      {"vorq-web", "http://127.0.0.1:3010/assistant/", true, 0},
      {"other", "vorq://app/index.html", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url + (c.hosted ? " hosted" : " local"));
    // Every address in the table parses, so a failed parse means a broken row, not a refusal.
    auto url = platform::parse_url(c.url);
    ASSERT_TRUE(url);
    auto kind = caller_kind(c.label, *url, c.hosted);
    // value_or(0) turns a refusal, which is an empty result, into the 0 the table uses.
    EXPECT_EQ(kind.value_or(0), c.kind);
  }
}

// The same local address counts as the local service main only for the label main, never for
// companion or vorq-web.
TEST(CallerRules, LocalServiceMainNeedsTheMainLabel) {
  auto url = *platform::parse_url("http://127.0.0.1:3010/assistant/");
  EXPECT_TRUE(is_local_service_main("main", url));
  EXPECT_FALSE(is_local_service_main("companion", url));
  EXPECT_FALSE(is_local_service_main("vorq-web", url));
}

// desktop_command from a page: arguments, the address read at the time of
// the call, the caller rules, then the dispatcher.
struct Authorize : ::testing::Test {
  ShellWorld w{"main", "companion"};
  // Returns the dispatcher's result or the refusal text; the one webview name fills both fields of
  // CallingWindow.
  platform::Result<json> call(const char* webview, const json& args) {
    // Read where the call arrives: on the event-loop thread, which is this one.
    auto address = w.p.webview_url(webview);
    return w.on_worker([&] { return authorize_desktop_command(w.app, CallingWindow{webview, webview}, address, args); });
  }
};

// None of these argument objects holds a string name: an empty object, a number, null, or only
// arg. The error must mention both the field and desktop_command.
TEST_F(Authorize, NameMustBeAString) {
  for (json args : {json::object(), json{{"name", 3}}, json{{"name", nullptr}}, json{{"arg", "x"}}}) {
    SCOPED_TRACE(args.dump());
    auto r = call("main", args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("`name`"), std::string::npos);
    EXPECT_NE(r.error().find("desktop_command"), std::string::npos);
  }
}

// Port 3010 is admitted and 3011 refused, as in the Kinds table, and window:state's result is
// expected to hold a zoom field.
TEST_F(Authorize, TheCurrentAddressDecides) {
  w.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/");
  auto admitted = call("main", {{"name", "window:state"}});
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_TRUE(admitted->contains("zoom"));

  // The same window after navigating elsewhere is refused.
  w.p.fire_page_load("main", "http://127.0.0.1:3011/assistant/");
  auto refused = call("main", {{"name", "window:state"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That desktop command was refused.");
}

// No window is labelled gone, so its address cannot be read; this gives the same refusal text as a
// wrong address, not a separate error.
TEST_F(Authorize, UnreadableAddressIsRefused) {
  auto r = call("gone", {{"name", "window:state"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That desktop command was refused.");
}

// dark is set to true before each call, so a false afterwards shows the command itself cleared it.
// theme with no arg and theme with a null arg both leave dark false, while arg "dark" sets it
// true.
TEST_F(Authorize, MissingAndNullArgAreTheSame) {
  w.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/");
  w.app.shell->dark.store(true);
  ASSERT_TRUE(call("main", {{"name", "theme"}}));
  EXPECT_FALSE(w.app.shell->dark.load());
  w.app.shell->dark.store(true);
  ASSERT_TRUE(call("main", {{"name", "theme"}, {"arg", nullptr}}));
  EXPECT_FALSE(w.app.shell->dark.load());
  ASSERT_TRUE(call("main", {{"name", "theme"}, {"arg", "dark"}}));
  EXPECT_TRUE(w.app.shell->dark.load());
}

// The companion page on its own path passes the caller rules, yet app:exit is still refused for it
// and the platform's quit is never reached.
TEST_F(Authorize, CompanionIsRefusedAppExit) {
  w.p.fire_page_load("companion", "http://127.0.0.1:3010/companion/");
  auto r = call("companion", {{"name", "app:exit"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That desktop command was refused.");
  EXPECT_FALSE(w.p.quit_called());
}

TEST(InvokePageCommand, HandlesItsFourNames) {
  ShellWorld w{"main"};
  w.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/");
  platform::Caller caller{"main", "main", "http://127.0.0.1:3010/assistant/", false};

  std::promise<platform::Result<json>> answered;
  auto answer = answered.get_future();
  // The reply fulfils the promise, so it must run at most once; a second set_value on a
  // std::promise throws.
  platform::Reply reply = [&answered](platform::Result<json> r) { answered.set_value(std::move(r)); };
  // true means invoke_page_command took the call; the answer comes later through reply, only after
  // the loop below has run the pending work.
  ASSERT_TRUE(invoke_page_command(w.app, {caller, "desktop_command", {{"name", "window:state"}}}, reply));
  // The command runs on a task of its own; its window work waits for this loop.
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    w.p.run_pending_for(std::chrono::milliseconds(5));
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->contains("canGoBack"));

  // The address is the one shown when the call arrived: a navigation right
  // after it, before the task ran, does not decide the call.
  std::promise<platform::Result<json>> second;
  auto second_answer = second.get_future();
  platform::Reply second_reply = [&second](platform::Result<json> r) { second.set_value(std::move(r)); };
  ASSERT_TRUE(invoke_page_command(w.app, {caller, "desktop_command", {{"name", "window:state"}}}, second_reply));
  w.p.fire_page_load("main", "https://elsewhere.example/");
  while (second_answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    w.p.run_pending_for(std::chrono::milliseconds(5));
  auto admitted = second_answer.get();
  ASSERT_TRUE(admitted) << admitted.error();

  int replies = 0;
  platform::Reply count = [&replies](platform::Result<json>) { ++replies; };
  // Names other than desktop_command return false and never call the reply, and the match is
  // case-sensitive, as Desktop_command shows.
  EXPECT_FALSE(invoke_page_command(w.app, {caller, "window_state", json::object()}, count));
  EXPECT_FALSE(invoke_page_command(w.app, {caller, "Desktop_command", json::object()}, count));
  EXPECT_EQ(replies, 0);
}

// With every worker busy and the queue full, a page command is answered at
// once with a clear error and nothing is started; once the pool drains,
// commands run again.
TEST(InvokePageCommand, AFullCommandPoolAnswersBusyAndStartsNothing) {
  ShellWorld w{"main"};
  w.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/");
  platform::Caller caller{"main", "main", "http://127.0.0.1:3010/assistant/", false};

  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Every worker first takes a held task, so that none is still on its way
  // to the queue and could make room once the queue is full.
  std::atomic<int> running{0};
  // held counts every accepted task: first the ones the workers take, then the ones that fill the
  // queue.
  int held = 0;
  // Each of these tasks marks itself running and then blocks on the shared future until open is
  // set.
  for (std::size_t i = 0; i < kCommandWorkers; ++i, ++held)
    ASSERT_TRUE(queue_command_task([opened, &running] {
      ++running;
      opened.wait();
    }));
  while (running.load() < static_cast<int>(kCommandWorkers)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (queue_command_task([opened] { opened.wait(); })) ++held;
  // With W as kCommandWorkers and Q as kCommandQueue, all W workers are blocked, so only the queue
  // takes tasks and held is expected to end at W plus Q. The checks keep it between Q and W plus
  // Q.
  EXPECT_GE(held, static_cast<int>(kCommandQueue));
  EXPECT_LE(held, static_cast<int>(kCommandQueue + kCommandWorkers));
  // Refused tasks never make the pool start more workers than kCommandWorkers.
  EXPECT_EQ(started_workers(command_pool()), kCommandWorkers);

  std::optional<platform::Result<json>> busy;
  // The busy answer arrives before invoke_page_command returns, so busy is set without pumping any
  // loop, and the call still counts as taken.
  ASSERT_TRUE(invoke_page_command(w.app, {caller, "desktop_command", {{"name", "window:state"}}},
                                  [&busy](platform::Result<json> r) { busy = std::move(r); }));
  ASSERT_TRUE(busy);
  ASSERT_FALSE(*busy);
  EXPECT_EQ(busy->error(), kCommandsBusy);
  // Releases every held task, so the workers can empty the queue.
  open.set_value();

  // Once a task queued behind the held ones has run, the pool has drained.
  std::promise<void> drained;
  // queue_command_task keeps refusing while the queue is full, so the test retries every 5 ms
  // until a slot frees.
  while (!queue_command_task([&drained] { drained.set_value(); }))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  drained.get_future().wait();

  // With the pool drained, the same command is admitted and answered as usual.
  std::promise<platform::Result<json>> answered;
  auto answer = answered.get_future();
  ASSERT_TRUE(invoke_page_command(w.app, {caller, "desktop_command", {{"name", "window:state"}}},
                                  [&answered](platform::Result<json> r) { answered.set_value(std::move(r)); }));
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    w.p.run_pending_for(std::chrono::milliseconds(5));
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
}

}  // namespace
}  // namespace vorq
