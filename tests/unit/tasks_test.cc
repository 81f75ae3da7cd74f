#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorq {
namespace {

// A gate the tasks wait on until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// More tasks than workers and queue together, all blocked: the pool starts
// no more threads than its size, refuses what does not fit at once instead of
// waiting, and runs everything it took once the tasks can finish.
TEST(TaskPool, BoundedWorkersAndQueueRefuseTheRest) {
  TaskPool& pool = make_task_pool(3, 5);
  Gate gate;
  std::atomic<int> ran{0};
  int taken = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    if (post_task(pool, [&, opened = gate.opened] {
          opened.wait();
          ++ran;
        }))
      ++taken;
    else
      ++refused;
  }
  // Five waiting, plus up to three that workers took off the queue before
  // the loop ended.
  EXPECT_GE(taken, 5);
  EXPECT_LE(taken, 8);
  EXPECT_EQ(taken + refused, 1000);
  EXPECT_EQ(started_workers(pool), 3u);
  gate.open.set_value();
  for (int i = 0; i < 500 && ran.load() < taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), taken);
  EXPECT_EQ(started_workers(pool), 3u);
}

TEST(TaskPool, TasksRunInOrderAndAThrowingTaskDoesNotStopAWorker) {
  TaskPool& pool = make_task_pool(1, 10);
  std::mutex lock;
  std::vector<int> order;
  std::promise<void> done;
  ASSERT_TRUE(post_task(pool, [] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(post_task(pool, [&, i] {
      std::lock_guard hold(lock);
      order.push_back(i);
    }));
  ASSERT_TRUE(post_task(pool, [&] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A burst posted from many threads while workers finish and go back to
// waiting runs to the last task: a missed wakeup would leave the tail queued
// with no worker awake.
TEST(TaskPool, ABurstFromManyThreadsRunsToTheLastTask) {
  constexpr int kThreads = 6, kEach = 3000;
  TaskPool& pool = make_task_pool(4, kThreads * kEach);
  std::mutex lock;
  std::condition_variable all_ran;
  int ran = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(post_task(pool, [&] {
          std::lock_guard hold(lock);
          if (++ran == kThreads * kEach) all_ran.notify_one();
        }));
        if (i % 64 == 0) std::this_thread::yield();  // lets workers empty the queue and wait again
      }
    });
  }
  for (auto& p : posters) p.join();
  std::unique_lock hold(lock);
  EXPECT_TRUE(all_ran.wait_for(hold, std::chrono::seconds(30), [&] { return ran == kThreads * kEach; }))
      << ran << " of " << kThreads * kEach << " ran";
}

TEST(RunBlocking, GivesTheResultOrNothingWhenTheWorkThrows) {
  EXPECT_EQ(run_blocking([] { return 7; }), 7);
  EXPECT_EQ(run_blocking([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
}

}  // namespace
}  // namespace vorq
