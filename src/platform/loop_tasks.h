// Tasks for the event-loop thread, run in batches: every task queued while
// the loop was busy runs in its next turn, from one loop source, so a burst
// of answers from the workers costs the loop one wake-up and one turn rather
// than one of each per answer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace vorq::platform {

// Runs `task`; one that throws is logged as "{kind} failed: {what} (posted
// from {function})" and goes no further. For a boundary whose caller must go
// on: a loop's turn, a pool's worker.
void run_logging_failure(std::string_view kind, const std::function<void()>& task);

// Inside a catch block: logs the exception being handled as "{kind} failed:
// {what}" ("{kind} failed" for one without a text), and with " (posted from
// {function})" when `work` is the type of the callable that threw, for a
// boundary that runs work of many origins. Never throws.
void log_caught_failure(std::string_view kind, const std::type_info* work = nullptr);

// Runs one task of the event loop. A task that throws is logged, naming the
// function it was posted from, and the caller goes on: one failed task must
// neither end the program without a word nor lose the tasks queued after it.
void run_loop_task(const std::function<void()>& task);

// The program's queue lives as long as its event loop, which is to the end of
// the process: the program ends without destroying it, so what its last tasks
// hold goes with the process. A queue made for less (a test's) is destroyed.
class LoopTasks {
 public:
  // `set_ready(true)` makes the loop source that calls run() ready to run,
  // waking the loop; `set_ready(false)` makes it wait again. It is called
  // under the queue's lock, from any thread, only when readiness changes.
  explicit LoopTasks(std::function<void(bool ready)> set_ready) : set_ready_(std::move(set_ready)) {}
  LoopTasks(const LoopTasks&) = delete;
  LoopTasks& operator=(const LoopTasks&) = delete;
  // Destroying the queue destroys the tasks that never ran, outside the
  // lock: their captures may queue more as they go, and those go too.
  ~LoopTasks();

  // Any thread; never runs `task` inline.
  void push(std::function<void()> task);

  // On the loop thread, from the source's dispatch: runs the tasks queued
  // before it began, in order, each by run_loop_task. Tasks they queue wait
  // for the next turn. A task may run a nested loop that calls run() again;
  // the nested call goes on with the tasks that are left, so none waits for
  // the outer one.
  void run();

 private:
  std::function<void(bool)> set_ready_;
  std::mutex lock_;
  std::vector<std::function<void()>> incoming_;  // under lock_
  bool ready_ = false;                           // under lock_
  // Taken from incoming_ by run(); loop thread only.
  std::deque<std::function<void()>> running_;
};

}  // namespace vorq::platform
