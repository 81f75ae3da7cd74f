#include "platform/loop_tasks.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "platform/diagnostics.h"

namespace vorq::platform {
namespace {

// The function a task was made in, as the type of its lambda names it
// ("vorq::platform::gtk::GtkPlatform::quit(int)::{lambda()#1}").
std::string posted_from(const std::function<void()>& task) {
  const char* mangled = task.target_type().name();
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// `what`: the exception's own text, or nullptr for an exception without one.
void log_failed_task(std::string_view kind, const std::function<void()>& task, const char* what) {
  try {
    write_diagnostic_line(std::string(kind) + " failed" + (what ? ": " + std::string(what) : std::string()) +
                          " (posted from " + posted_from(task) + ")");
  } catch (...) {
    // No memory for the line: the loop goes on without it.
  }
}

}  // namespace

void run_logging_failure(std::string_view kind, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_failed_task(kind, task, e.what());
  } catch (...) {
    log_failed_task(kind, task, nullptr);
  }
}

void run_loop_task(const std::function<void()>& task) { run_logging_failure("a task on the event loop", task); }

void LoopTasks::push(std::function<void()> task) {
  std::lock_guard hold(lock_);
  incoming_.push_back(std::move(task));
  if (!ready_) {
    ready_ = true;
    set_ready_(true);
  }
}

void LoopTasks::run() {
  {
    std::lock_guard hold(lock_);
    running_.insert(running_.end(), std::make_move_iterator(incoming_.begin()),
                    std::make_move_iterator(incoming_.end()));
    incoming_.clear();
  }
  // The source stays ready while tasks are left, so that a nested loop run by
  // one of them runs the rest.
  while (!running_.empty()) {
    std::function<void()> task = std::move(running_.front());
    running_.pop_front();
    run_loop_task(task);
  }
  std::lock_guard hold(lock_);
  if (incoming_.empty() && ready_) {
    ready_ = false;
    set_ready_(false);
  }
}

LoopTasks::~LoopTasks() {
  while (true) {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard hold(lock_);
      dropped.swap(incoming_);
    }
    dropped.insert(dropped.end(), std::make_move_iterator(running_.begin()), std::make_move_iterator(running_.end()));
    running_.clear();
    if (dropped.empty()) return;
    dropped.clear();
  }
}

}  // namespace vorq::platform
