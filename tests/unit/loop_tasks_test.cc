#include "platform/loop_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorq::platform {
namespace {

// The event loop as the GTK platform drives the queue: it sleeps until a post
// that found the queue empty wakes it, and runs again while a run leaves tasks
// behind. A task is lost if a wakeup is missed, since nothing else wakes it.
struct WokenLoop {
  LoopTasks tasks;
  std::mutex lock;
  std::condition_variable woken;
  bool due = false;

  void post(std::function<void()> task) {
    if (!queue_loop_task(tasks, std::move(task))) return;
    {
      std::lock_guard hold(lock);
      due = true;
    }
    woken.notify_one();
  }

  // Runs until `stop` is true after a run, or no wakeup came for a long time.
  bool run_until(const std::function<bool()>& stop) {
    while (true) {
      {
        std::unique_lock hold(lock);
        if (!woken.wait_for(hold, std::chrono::seconds(30), [&] { return due; })) return false;
        due = false;
      }
      while (run_loop_tasks(tasks)) {
      }
      if (stop()) return true;
    }
  }
};

// Many threads post while the loop drains: each thread's tasks run in the
// order it posted them, and every task runs although only the post that
// found the queue empty woke the loop.
TEST(LoopTasks, ManyPostersKeepTheirOrderAndNothingIsLost) {
  constexpr int kThreads = 8, kEach = 5000;
  WokenLoop loop;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop thread only
  int ran = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        loop.post([&, t, i] {
          seen[t].push_back(i);
          ++ran;
        });
    });
  }
  bool finished = loop.run_until([&] { return ran == kThreads * kEach; });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(finished) << "tasks were left queued with no wakeup; " << ran << " ran";
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("poster " + std::to_string(t));
    ASSERT_EQ(seen[t].size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// A task that posts never runs the new task inline: it waits for the next
// run, after the tasks queued before it; one that throws does not stop the
// rest, and each task is destroyed once it has run.
TEST(LoopTasks, PostsFromATaskWaitAndAThrowingTaskEndsAlone) {
  LoopTasks tasks;
  std::vector<std::string> order;
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  EXPECT_TRUE(queue_loop_task(tasks, [&] {
    order.push_back("first");
    queue_loop_task(tasks, [&] { order.push_back("posted by first"); });
  }));
  EXPECT_FALSE(queue_loop_task(tasks, [] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(queue_loop_task(tasks, [&, capture = std::move(capture)] { order.push_back("third"); }));

  EXPECT_TRUE(run_loop_tasks(tasks));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(run_loop_tasks(tasks));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third", "posted by first"}));
  EXPECT_TRUE(queue_loop_task(tasks, [] {})) << "an emptied queue wakes the loop again";
}

// A task that runs a nested loop (a modal dialog) lets it run the next tasks
// in order; the outer run does not run them a second time.
TEST(LoopTasks, NestedRunGoesOnInOrder) {
  LoopTasks tasks;
  std::vector<int> order;
  queue_loop_task(tasks, [&] {
    order.push_back(1);
    run_loop_tasks(tasks);
    order.push_back(10);
  });
  for (int i = 2; i <= 4; ++i) queue_loop_task(tasks, [&, i] { order.push_back(i); });
  EXPECT_FALSE(run_loop_tasks(tasks));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 10}));
}

// A loop that will not run again destroys what is queued, and what the
// destruction itself posts: a caller waiting on a dropped task learns it
// will not run instead of waiting for good.
TEST(LoopTasks, DroppedTasksAreDestroyedWithWhatTheyPost) {
  LoopTasks tasks;
  auto never = std::make_shared<std::promise<int>>();
  auto answer = never->get_future();
  struct PostsWhenDestroyed {
    LoopTasks* tasks;
    std::shared_ptr<std::promise<int>> promise;
    ~PostsWhenDestroyed() {
      if (promise) queue_loop_task(*tasks, [p = std::move(promise)] { p->set_value(1); });
    }
  };
  auto holder = std::make_shared<PostsWhenDestroyed>();
  holder->tasks = &tasks;
  holder->promise = std::move(never);
  queue_loop_task(tasks, [holder = std::move(holder)] {});
  drop_loop_tasks(tasks);
  EXPECT_TRUE(tasks.queue.empty());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(answer.get(), std::future_error);
}

}  // namespace
}  // namespace vorq::platform
