// Where page commands and their blocking work run: on a small fixed pool of
// worker threads, never on the event-loop thread and never on a thread of
// their own, so a page that sends commands faster than they finish cannot
// make the program start threads without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <typeinfo>

#include "platform/loop_tasks.h"

namespace vorq {

// A fixed number of workers taking tasks from one queue in order. Workers
// start when work first needs them and live for the rest of the process; a
// pool is never destroyed.
struct TaskPool;

// A new pool of at most `workers` threads and `queued` waiting tasks.
TaskPool& make_task_pool(std::size_t workers, std::size_t queued);

// Queues `task` for a worker of `pool`. False (and `task` dropped unrun) when
// the queue is full or no worker could be started. A task that throws is
// logged and ends there; the worker goes on. Any thread; never blocks.
//
// A worker is woken only for a task that no worker already awake will take;
// a worker that takes a task while more wait than are awake wakes the next,
// so the workers awake grow with the backlog rather than all waking at once.
bool post_task(TaskPool& pool, std::function<void()> task);

// Hands the tasks that one thread posts in a turn of its loop to the workers
// together: on a thread for which `on_turn_thread` is true, the first task
// of a turn wakes a worker as any post does and passes a wake to
// `after_turn`, which must run it once the turn's work is done; the tasks
// after it in the turn wake no worker until then. A long turn wakes a worker
// every kWakeBatch tasks rather than leaving them all waiting.
// Set once, before tasks are posted.
inline constexpr std::size_t kWakeBatch = 32;
void hand_over_per_turn(TaskPool& pool, std::function<bool()> on_turn_thread,
                        std::function<void(std::function<void()>)> after_turn);

// The threads `pool` has started so far; those of them asleep, waiting to be
// woken for work; the tasks waiting for a worker.
std::size_t started_workers(const TaskPool& pool);
std::size_t sleeping_workers(const TaskPool& pool);
std::size_t queued_tasks(const TaskPool& pool);

// The pool of page commands and keyboard-shortcut commands: 8 workers, 4,096
// waiting tasks. The blocking work of a command (the local service, files,
// the owner check) is bounded by its own time limits, so a full pool drains.
// A page may send a few thousand cheap commands at once, and a waiting task
// holds little more than its arguments, so the queue is long enough that
// such a burst is answered rather than refused.
inline constexpr std::size_t kCommandWorkers = 8;
inline constexpr std::size_t kCommandQueue = 4096;
TaskPool& command_pool();

// post_task on the command pool. A caller that gets false answers the page
// with kCommandsBusy.
bool queue_command_task(std::function<void()> task);
inline constexpr const char* kCommandsBusy = "The desktop is busy with earlier commands; try again in a moment.";

// Runs blocking work of a command on the calling worker and gives its result:
// the worker is the command's own, and the work is bounded by its own limits.
// Nothing when the work ended by an exception, which is logged as "a
// command's blocking work failed: {what} (posted from {function})"; callers
// answer their refusal text then.
template <class Fn>
auto run_blocking(Fn fn) -> std::optional<std::invoke_result_t<Fn>> {
  try {
    return fn();
  } catch (...) {
    platform::log_caught_failure("a command's blocking work", &typeid(Fn));
    return std::nullopt;
  }
}

}  // namespace vorq
