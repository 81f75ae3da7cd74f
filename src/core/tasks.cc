#include "core/tasks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include "core/app.h"

namespace vorq {

struct TaskPool {
  std::size_t max_workers = 0;
  std::size_t max_queued = 0;
  mutable std::mutex lock;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
};

namespace {

void work(TaskPool& pool) {
  std::unique_lock hold(pool.lock);
  while (true) {
    ++pool.idle;
    pool.work_ready.wait(hold, [&] { return !pool.queue.empty(); });
    --pool.idle;
    std::function<void()> task = std::move(pool.queue.front());
    pool.queue.pop_front();
    hold.unlock();
    try {
      task();
    } catch (...) {
      // No exception leaves a worker; the task's caller gets no answer from
      // it, which is the task's own affair.
    }
    task = nullptr;  // its captures go before the next wait
    hold.lock();
  }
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

bool post_task(TaskPool& pool, std::function<void()> task) {
  std::lock_guard hold(pool.lock);
  if (pool.queue.size() >= pool.max_queued) return false;
  // A new worker only when every one started so far is busy with a task.
  if (pool.idle <= pool.queue.size() && pool.workers < pool.max_workers) {
    try {
      std::thread([&pool] { work(pool); }).detach();
      ++pool.workers;
    } catch (const std::system_error&) {
      // The workers already running take the task; with none, it cannot run.
    }
  }
  if (pool.workers == 0) return false;
  pool.queue.push_back(std::move(task));
  pool.work_ready.notify_one();
  return true;
}

std::size_t started_workers(const TaskPool& pool) {
  std::lock_guard hold(pool.lock);
  return pool.workers;
}

TaskPool& command_pool() {
  static TaskPool& pool = make_task_pool(kCommandWorkers, kCommandQueue);
  return pool;
}

bool queue_command_task(std::function<void()> task) { return post_task(command_pool(), std::move(task)); }

}  // namespace vorq
