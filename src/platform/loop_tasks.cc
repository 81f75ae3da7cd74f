#include "platform/loop_tasks.h"

namespace vorq::platform {

bool queue_loop_task(LoopTasks& tasks, std::function<void()> task) {
  std::lock_guard hold(tasks.lock);
  tasks.queue.push_back(std::move(task));
  return tasks.queue.size() == 1;
}

bool run_loop_tasks(LoopTasks& tasks) {
  std::size_t due = 0;
  {
    std::lock_guard hold(tasks.lock);
    due = tasks.queue.size();
  }
  // One at a time rather than the whole batch taken at once: a task that runs
  // a nested loop (a modal dialog) lets that loop go on with the next tasks,
  // in order, instead of holding them until it returns.
  for (; due > 0; --due) {
    std::function<void()> task;
    {
      std::lock_guard hold(tasks.lock);
      if (tasks.queue.empty()) break;
      task = std::move(tasks.queue.front());
      tasks.queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Nothing may unwind into the loop; the task's own caller learns of
      // its end by the captures it dropped.
    }
  }
  std::lock_guard hold(tasks.lock);
  return !tasks.queue.empty();
}

void drop_loop_tasks(LoopTasks& tasks) {
  while (true) {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard hold(tasks.lock);
      if (tasks.queue.empty()) return;
      dropped.swap(tasks.queue);
    }
    // Destroyed outside the lock: a task's captures may post as they go.
  }
}

}  // namespace vorq::platform
