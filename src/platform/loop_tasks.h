// The queue of tasks posted to the event-loop thread. Every poster appends to
// one queue and only the post that finds it empty wakes the loop, so a burst
// of answers from the workers costs the loop one wakeup and one turn, not an
// event source each.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace vorq::platform {

struct LoopTasks {
  std::mutex lock;
  std::deque<std::function<void()>> queue;
};

// Appends `task`. True when the queue was empty: the caller then wakes the
// loop, which otherwise is already due to run the queue. Any thread.
bool queue_loop_task(LoopTasks& tasks, std::function<void()> task);

// Runs the tasks queued before this call, oldest first, each destroyed as soon
// as it has run; tasks they post wait for the next call. A task that throws
// ends there and the rest still run. A task may run a nested loop that calls
// this again: the inner call goes on with the next task in order. True when
// tasks are left for another call. Event-loop thread.
bool run_loop_tasks(LoopTasks& tasks);

// Destroys every queued task unrun, and those their destruction posts, for a
// loop that will not run again. Event-loop thread.
void drop_loop_tasks(LoopTasks& tasks);

}  // namespace vorq::platform
