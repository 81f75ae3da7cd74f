#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(RunBlocking, GivesTheResultOrNothingWhenTheWorkThrows) {
  EXPECT_EQ(run_blocking([] { return 7; }), 7);
  EXPECT_EQ(run_blocking([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
}

}  // namespace
}  // namespace vorq
