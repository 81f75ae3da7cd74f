#include "core/tasks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/loop_tasks.h"
#include "platform/threads.h"

namespace vorq {

struct TaskPool {
  // A worker's own wake-up, so a wake reaches exactly the worker it was meant
  // for and the count of awake workers stays exact.
  struct Worker {
    std::condition_variable wake;
    bool woken = false;
  };

  std::size_t max_workers = 0;
  std::size_t max_queued = 0;
  mutable std::mutex lock;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  // Awake and not running a task: each takes a task from the queue before it
  // sleeps, so only tasks beyond their number need a worker woken.
  std::size_t searching = 0;
  // Asleep, the last to sleep on top: it is the likeliest to be warm.
  std::vector<Worker*> idle;

  std::function<bool()> on_turn_thread;
  std::function<void(std::function<void()>)> after_turn;
  bool wake_due = false;        // a turn is under way: its end wakes
  std::size_t unannounced = 0;  // tasks held without a wake this turn
};

namespace {

void work(TaskPool& pool);

// One more worker comes to the queue: the last to sleep, else a new thread.
// Under the pool's lock; gives the sleeper to notify once the lock is let go.
TaskPool::Worker* wake_one(TaskPool& pool) {
  pool.unannounced = 0;
  if (!pool.idle.empty()) {
    TaskPool::Worker* w = pool.idle.back();
    pool.idle.pop_back();
    w->woken = true;
    ++pool.searching;
    return w;
  }
  if (pool.workers < pool.max_workers) {
    // Without a new thread the workers already running take the task; with
    // none, it cannot run.
    if (platform::try_start_thread("a task worker", [&pool] { work(pool); })) {
      ++pool.workers;
      ++pool.searching;
    }
  }
  return nullptr;
}

void notify(TaskPool::Worker* w) {
  // The worker's record lives as long as the worker, which never ends.
  if (w) w->wake.notify_one();
}

void work(TaskPool& pool) {
  TaskPool::Worker me;
  std::unique_lock hold(pool.lock);
  while (true) {
    if (pool.queue.empty()) {
      --pool.searching;
      me.woken = false;
      pool.idle.push_back(&me);
      me.wake.wait(hold, [&] { return me.woken; });
      continue;  // the waker counted this worker as searching again
    }
    std::function<void()> task = std::move(pool.queue.front());
    pool.queue.pop_front();
    --pool.searching;
    // More waiting than workers on the way to take them: one more worker,
    // which does the same, so the workers awake grow with the backlog.
    TaskPool::Worker* next = pool.queue.size() > pool.searching ? wake_one(pool) : nullptr;
    hold.unlock();
    notify(next);
    // No exception leaves a worker; the task's caller gets no answer from
    // it, which is the task's own affair, and the log says what failed.
    platform::run_logging_failure("a command task", task);
    task = nullptr;  // its captures go before the next wait
    hold.lock();
    ++pool.searching;
  }
}

void wake_after_turn(TaskPool& pool) {
  TaskPool::Worker* w = nullptr;
  {
    std::lock_guard hold(pool.lock);
    pool.wake_due = false;
    if (pool.queue.size() > pool.searching) w = wake_one(pool);
  }
  notify(w);
}

}  // namespace

TaskPool& make_task_pool(std::size_t workers, std::size_t queued) {
  // Never freed: workers wait on it for the life of the process, and tearing
  // it down at exit would pull it from under them.
  auto* pool = new TaskPool;
  pool->max_workers = workers;
  pool->max_queued = queued;
  return *pool;
}

void hand_over_per_turn(TaskPool& pool, std::function<bool()> on_turn_thread,
                        std::function<void(std::function<void()>)> after_turn) {
  std::lock_guard hold(pool.lock);
  pool.on_turn_thread = std::move(on_turn_thread);
  pool.after_turn = std::move(after_turn);
}

bool post_task(TaskPool& pool, std::function<void()> task) {
  // Read without the lock: set once before any task is posted.
  bool per_turn = pool.on_turn_thread && pool.on_turn_thread();
  TaskPool::Worker* w = nullptr;
  bool schedule_wake = false;
  {
    std::lock_guard hold(pool.lock);
    if (pool.queue.size() >= pool.max_queued) return false;
    // The first task ever starts a worker at once, so that a task is only
    // taken when something can run it.
    if (pool.workers == 0) w = wake_one(pool);
    if (pool.workers == 0) return false;
    pool.queue.push_back(std::move(task));
    // The first task of a turn wakes a worker at once, so a lone call waits
    // for nothing; the rest of the turn waits for its end or a full batch.
    bool first_of_turn = per_turn && !pool.wake_due;
    if (pool.queue.size() > pool.searching && (!per_turn || first_of_turn || ++pool.unannounced >= kWakeBatch))
      w = wake_one(pool);
    if (first_of_turn) pool.wake_due = schedule_wake = true;
  }
  notify(w);
  if (schedule_wake) pool.after_turn([&pool] { wake_after_turn(pool); });
  return true;
}

std::size_t started_workers(const TaskPool& pool) {
  std::lock_guard hold(pool.lock);
  return pool.workers;
}

std::size_t sleeping_workers(const TaskPool& pool) {
  std::lock_guard hold(pool.lock);
  return pool.idle.size();
}

std::size_t queued_tasks(const TaskPool& pool) {
  std::lock_guard hold(pool.lock);
  return pool.queue.size();
}

TaskPool& command_pool() {
  static TaskPool& pool = make_task_pool(kCommandWorkers, kCommandQueue);
  return pool;
}

bool queue_command_task(std::function<void()> task) { return post_task(command_pool(), std::move(task)); }

}  // namespace vorq
