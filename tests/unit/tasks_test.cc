#include "core/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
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
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(post_task(pool, [] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(post_task(pool, [&, i] {
      std::lock_guard hold(lock);
      order.push_back(i);
    }));
  ASSERT_TRUE(post_task(pool, [&] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The failure is said, with where the task came from.
  EXPECT_THAT(log, ::testing::ContainsRegex("a command task failed: boom \\(posted from [^\n]*AThrowingTask"));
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

// Waits for a state of the pool that the workers reach on their own.
void wait_for(const std::function<bool()>& reached, const char* what) {
  for (int i = 0; i < 2000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(reached()) << what;
}

// Posts a task that holds its worker until `gate` opens, and waits until it
// runs.
void hold_a_worker(TaskPool& pool, Gate& gate, const char* what) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(post_task(pool, [running, opened = gate.opened] {
    *running = true;
    opened.wait();
  }));
  wait_for([&] { return running->load(); }, what);
}

// The event-loop thread as the pool sees it: posts from this thread wait for
// the end of the turn, when the wakes handed to after_turn run.
struct Turns {
  std::vector<std::function<void()>> wakes;
  void end_turn() {
    auto due = std::move(wakes);
    wakes.clear();
    for (auto& wake : due) wake();
  }
};

TaskPool& pool_for(std::size_t workers, std::size_t queued, Turns* turns) {
  TaskPool& pool = make_task_pool(workers, queued);
  if (turns) {
    hand_over_per_turn(
        pool, [me = std::this_thread::get_id()] { return std::this_thread::get_id() == me; },
        [turns](std::function<void()> wake) { turns->wakes.push_back(std::move(wake)); });
  }
  return pool;
}

// Starts `n` workers and waits until all are asleep again. Posted from a
// thread of its own, so without waiting for a turn's end.
void warm_up(TaskPool& pool, std::size_t n) {
  Gate gate;
  std::atomic<std::size_t> running{0};
  std::thread([&] {
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(post_task(pool, [&, opened = gate.opened] {
        ++running;
        opened.wait();
      }));
  }).join();
  wait_for([&] { return running.load() == n; }, "every worker running");
  gate.open.set_value();
  wait_for([&] { return sleeping_workers(pool) == n; }, "every worker asleep");
  ASSERT_EQ(started_workers(pool), n);
}

// Counts what ran, and lets the test wait until `expected` tasks have ended.
struct Tally {
  explicit Tally(std::size_t n) : runs(n) {}
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> runs;
  std::size_t ended = 0;
  void ran(std::size_t i) {
    std::lock_guard hold(lock);
    ++runs[i];
    ++ended;
    changed.notify_all();
  }
  bool wait_ended(std::size_t expected) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return ended >= expected; });
  }
};

// However tasks are handed over (one at a time from many threads, or in
// turns of the loop thread shorter or longer than a wake batch), every task
// taken runs exactly once, and one that throws stops neither its worker nor
// the tasks after it; each of those is logged once. The test keeps those
// lines to itself: thousands of them would bury the rest of a run's output.
TEST(TaskPool, EveryTaskRunsExactlyOnce) {
  static const struct {
    const char* name;
    std::size_t workers;
    bool per_turn;
    std::size_t posters;  // threads posting at once, when not per turn
    std::size_t turn;     // tasks in one turn, when per turn
    std::size_t tasks;
    std::size_t throw_every;  // 0: none throws
  } kCases[] = {
      {"one at a time from six threads", 4, false, 6, 0, 12000, 3},
      {"one worker", 1, false, 1, 0, 500, 2},
      {"turns shorter than a wake batch", 8, true, 0, 5, 2000, 7},
      {"turns of many wake batches", 8, true, 0, 1000, 4000, 0},
      {"one turn of one task", 3, true, 0, 1, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Turns turns;
    TaskPool& pool = pool_for(c.workers, c.tasks, c.per_turn ? &turns : nullptr);
    Tally tally(c.tasks);
    ::testing::internal::CaptureStderr();
    auto task = [&](std::size_t i) {
      return [&tally, &c, i] {
        tally.ran(i);
        if (c.throw_every && i % c.throw_every == 0) throw std::runtime_error("task failed");
      };
    };
    if (c.per_turn) {
      for (std::size_t i = 0; i < c.tasks; ++i) {
        ASSERT_TRUE(post_task(pool, task(i)));
        if ((i + 1) % c.turn == 0 || i + 1 == c.tasks) turns.end_turn();
      }
    } else {
      std::vector<std::thread> posters;
      for (std::size_t t = 0; t < c.posters; ++t)
        posters.emplace_back([&, t] {
          for (std::size_t i = t; i < c.tasks; i += c.posters) ASSERT_TRUE(post_task(pool, task(i)));
        });
      for (auto& p : posters) p.join();
    }
    const bool all_ended = tally.wait_ended(c.tasks);
    // A task's failure is logged after it counted itself: every worker back
    // asleep means every line is written.
    wait_for([&] { return queued_tasks(pool) == 0 && sleeping_workers(pool) == started_workers(pool); },
             "every worker asleep again");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all_ended) << tally.ended << " of " << c.tasks << " ran";
    EXPECT_EQ(std::count(tally.runs.begin(), tally.runs.end(), 1), static_cast<long>(c.tasks));
    EXPECT_LE(started_workers(pool), c.workers);
    const std::size_t thrown = c.throw_every ? (c.tasks + c.throw_every - 1) / c.throw_every : 0;
    std::size_t failures = 0, others = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      ++(line.starts_with("a command task failed: task failed (posted from ") ? failures : others);
    EXPECT_EQ(failures, thrown);
    EXPECT_EQ(others, 0u) << log.substr(0, 2000);
  }
}

// With every worker busy, a queue of five takes exactly five of a hundred
// and refuses the other ninety-five, whether the tasks wait for the end of a
// turn or not; what it took runs once the workers are free.
TEST(TaskPool, AFullQueueRefusesExactlyTheOverflow) {
  for (bool per_turn : {false, true}) {
    SCOPED_TRACE(per_turn ? "per turn" : "at once");
    Turns turns;
    TaskPool& pool = pool_for(2, 5, per_turn ? &turns : nullptr);
    Gate gate;
    std::atomic<int> busy{0}, ran{0};
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(post_task(pool, [&, opened = gate.opened] {
        ++busy;
        opened.wait();
        ++ran;
      }));
    turns.end_turn();
    wait_for([&] { return busy.load() == 2; }, "both workers busy");
    int taken = 0;
    for (int i = 0; i < 100; ++i) taken += post_task(pool, [&] { ++ran; });
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(queued_tasks(pool), 5u);
    turns.end_turn();
    gate.open.set_value();
    wait_for([&] { return ran.load() == 7; }, "every task taken ran");
    EXPECT_EQ(started_workers(pool), 2u);
  }
}

// Workers wake for work and only as many as there is work: a turn's tasks
// wait for its end (or for a full wake batch) rather than waking a worker
// each; one task wakes one worker, and three tasks that wait for each other
// wake three, leaving the rest asleep, whether posted at once or in a turn
// whose end wakes one worker.
TEST(TaskPool, WorkersWakeOnlyForWork) {
  constexpr std::size_t kWorkers = 8;
  {
    SCOPED_TRACE("a short turn");
    Turns turns;
    TaskPool& pool = pool_for(kWorkers, 100, &turns);
    warm_up(pool, kWorkers);
    Gate gate;
    std::atomic<int> ran{0};
    hold_a_worker(pool, gate, "the turn's first task woke a worker at once");
    EXPECT_EQ(sleeping_workers(pool), kWorkers - 1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(post_task(pool, [&] { ++ran; }));
    EXPECT_EQ(queued_tasks(pool), 5u);
    EXPECT_EQ(sleeping_workers(pool), kWorkers - 1);
    EXPECT_EQ(turns.wakes.size(), 1u) << "one wake for the turn";
    turns.end_turn();
    wait_for([&] { return ran.load() == 5; }, "the turn's tasks ran");
    gate.open.set_value();
  }
  {
    SCOPED_TRACE("a turn as long as a wake batch");
    Turns turns;
    TaskPool& pool = pool_for(kWorkers, 100, &turns);
    warm_up(pool, kWorkers);
    Gate gate;
    std::atomic<std::size_t> ran{0};
    hold_a_worker(pool, gate, "the turn's first task running");
    for (std::size_t i = 0; i < kWakeBatch; ++i) ASSERT_TRUE(post_task(pool, [&] { ++ran; }));
    // Not ended: the batch alone woke a worker.
    wait_for([&] { return ran.load() == kWakeBatch; }, "the batch ran before the turn ended");
    gate.open.set_value();
    turns.end_turn();
  }
  {
    SCOPED_TRACE("one task");
    TaskPool& pool = pool_for(kWorkers, 100, nullptr);
    warm_up(pool, kWorkers);
    std::promise<std::size_t> asleep;
    ASSERT_TRUE(post_task(pool, [&] { asleep.set_value(sleeping_workers(pool)); }));
    EXPECT_EQ(asleep.get_future().get(), kWorkers - 1);
  }
  for (bool per_turn : {false, true}) {
    SCOPED_TRACE(per_turn ? "three tasks that wait for each other, in one turn"
                          : "three tasks that wait for each other, at once");
    Turns turns;
    TaskPool& pool = pool_for(kWorkers, 100, per_turn ? &turns : nullptr);
    warm_up(pool, kWorkers);
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0, left = 0;
    std::optional<std::size_t> asleep;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(post_task(pool, [&] {
        std::unique_lock hold(lock);
        // The last to arrive counts while all three are still running.
        if (++arrived == 3) asleep = sleeping_workers(pool);
        changed.notify_all();
        changed.wait(hold, [&] { return arrived >= 3; });
        ++left;
        changed.notify_all();
      }));
    turns.end_turn();
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return left == 3; }))
        << "only " << arrived << " of the three ran at once";
    EXPECT_EQ(*asleep, kWorkers - 3);
  }
}

TEST(RunBlocking, GivesTheResultOrNothingWhenTheWorkThrows) {
  EXPECT_EQ(run_blocking([] { return 7; }), 7);
  ::testing::internal::CaptureStderr();  // its line is the next test's business
  EXPECT_EQ(run_blocking([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
}

// Work that throws is said on the error output, with where it came from, and
// the worker goes on to its next work.
TEST(RunBlocking, AFailureIsLoggedWithWhereTheWorkCameFrom) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_blocking([]() -> int { throw std::runtime_error("no service"); }), std::nullopt);
  EXPECT_EQ(run_blocking([]() -> int { throw 7; }), std::nullopt);
  EXPECT_EQ(run_blocking([] { return 8; }), 8);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::MatchesRegex("a command's blocking work failed: no service \\(posted from "
                                           "[^\n]*AFailureIsLogged[^\n]*\\)\n"
                                           "a command's blocking work failed \\(posted from "
                                           "[^\n]*AFailureIsLogged[^\n]*\\)\n"));
}

}  // namespace
}  // namespace vorq
