#include "platform/loop_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/call_reply.h"
#include "support/headless_platform.h"

namespace vorq::platform {
namespace {

// The loop's source as the queue drives it: whether it is ready, and how
// often it was made ready (each time is one wake-up of the loop).
struct Source {
  std::mutex lock;
  std::condition_variable changed;
  bool ready = false;
  int wakes = 0;
  void set(bool r) {
    std::lock_guard hold(lock);
    if (r) ++wakes;
    ready = r;
    changed.notify_all();
  }
  bool wait_ready() {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return ready; });
  }
  bool is_ready() {
    std::lock_guard hold(lock);
    return ready;
  }
};

// A headless loop whose posted tasks go through the batched queue, as the
// program's do.
class BatchedLoop : public testing::HeadlessPlatform {
 public:
  Source source;
  LoopTasks tasks{[this](bool ready) { source.set(ready); }};
  void post(std::function<void()> task) override { tasks.push(std::move(task)); }
};

// Answers given at once on many workers, some failed and some never given,
// come back in batches (a wake-up of the loop serves many), and each reaches
// the call it answers, exactly once.
TEST(LoopTasks, AnswersPostedInBatchesAllArriveInTheRightCallsHands) {
  constexpr int kThreads = 8, kEach = 500, kCalls = kThreads * kEach;
  BatchedLoop loop;
  std::vector<std::vector<std::string>> got(kCalls);
  std::vector<Reply> replies;
  for (int i = 0; i < kCalls; ++i)
    replies.push_back(call_reply(loop, [&got, i](bool ok, const std::string& text) {
      got[i].push_back((ok ? "ok " : "failed ") + text);
    }));
  auto expected = [](int i) -> std::string {
    if (i % 7 == 0) return std::string("failed ") + kNoAnswer;
    if (i % 5 == 0) return "failed call " + std::to_string(i) + " failed";
    return "ok " + std::to_string(i);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += kThreads) {
        Reply r = std::move(replies[i]);
        if (i % 7 == 0) continue;  // dropped unanswered
        r(i % 5 == 0 ? Result<json>(fail("call " + std::to_string(i) + " failed")) : Result<json>(json(i)));
      }
    });
  }
  int runs = 0, answered = 0;
  while (answered < kCalls) {
    ASSERT_TRUE(loop.source.wait_ready()) << answered << " of " << kCalls << " answered";
    loop.tasks.run();
    ++runs;
    answered = 0;
    for (const auto& g : got) answered += !g.empty();
  }
  for (auto& w : workers) w.join();
  loop.tasks.run();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], std::vector<std::string>{expected(i)}) << "call " << i;
  EXPECT_LE(loop.source.wakes, runs + 1);
  EXPECT_FALSE(loop.source.is_ready());
}

// A task that runs a nested loop: the nested turn runs the tasks left of the
// outer one, in order, each once; tasks queued while a turn runs wait for the
// next, and the source is ready exactly while tasks wait.
TEST(LoopTasks, ANestedTurnRunsWhatIsLeftAndLaterTasksWaitForTheNextTurn) {
  Source source;
  LoopTasks tasks{[&](bool ready) { source.set(ready); }};
  std::vector<std::string> order;
  tasks.push([&] { order.push_back("a"); });
  tasks.push([&] {
    order.push_back("b runs a nested loop");
    tasks.push([&] { order.push_back("queued by b"); });
    tasks.run();
  });
  tasks.push([&] { order.push_back("c"); });
  tasks.push([&] { order.push_back("d"); });
  EXPECT_EQ(source.wakes, 1);
  tasks.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b runs a nested loop", "c", "d", "queued by b"}));
  EXPECT_FALSE(source.is_ready());

  order.clear();
  tasks.push([&] {
    order.push_back("e");
    tasks.push([&] { order.push_back("queued by e"); });
  });
  tasks.run();
  EXPECT_EQ(order, std::vector<std::string>{"e"});
  EXPECT_TRUE(source.is_ready()) << "the task queued during the turn waits for the next";
  tasks.run();
  EXPECT_EQ(order, (std::vector<std::string>{"e", "queued by e"}));
  EXPECT_FALSE(source.is_ready());
}

// A task that throws is logged, naming where it was posted from, and the
// loop goes on: the tasks after it run in the same turn, and the source is
// ready again only when more wait.
TEST(LoopTasks, ATaskThatThrowsIsLoggedAndTheTasksAfterItStillRun) {
  Source source;
  LoopTasks tasks{[&](bool ready) { source.set(ready); }};
  std::vector<std::string> order;
  tasks.push([&] { order.push_back("a"); });
  tasks.push([] { throw std::runtime_error("the window is gone"); });
  tasks.push([&] {
    order.push_back("c");
    throw 7;
  });
  tasks.push([&] { order.push_back("d"); });
  ::testing::internal::CaptureStderr();
  tasks.run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_FALSE(source.is_ready());
  EXPECT_THAT(log, ::testing::ContainsRegex("^a task on the event loop failed: the window is gone \\(posted from "
                                            "[^\n]*ATaskThatThrowsIsLogged[^\n]*\\)\n"
                                            "a task on the event loop failed \\(posted from [^\n]*\\)\n$"));

  tasks.push([&] { order.push_back("e"); });
  EXPECT_TRUE(source.is_ready());
  tasks.run();
  EXPECT_EQ(order.back(), "e");
  EXPECT_FALSE(source.is_ready());
}

// Tasks that never ran go with the queue, and so do the tasks their captures
// queue as they go.
TEST(LoopTasks, TasksThatNeverRanAreDestroyedWithTheQueue) {
  std::weak_ptr<int> first, second;
  {
    auto queue = std::make_unique<LoopTasks>([](bool) {});
    auto token = std::make_shared<int>(1);
    first = token;
    auto later = std::make_shared<int>(2);
    second = later;
    // Its destructor queues a task holding `later`.
    std::shared_ptr<void> queues_on_death(nullptr, [q = queue.get(), later](void*) { q->push([later] {}); });
    later.reset();
    queue->push([token, queues_on_death] {});
    token.reset();
    queues_on_death.reset();
    EXPECT_FALSE(first.expired());
    queue.reset();
  }
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
}

}  // namespace
}  // namespace vorq::platform
