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

// The function a callable was made in, as the type of its lambda names it
// ("vorq::platform::gtk::GtkPlatform::quit(int)::{lambda()#1}").
std::string made_in(const std::type_info& work) {
  const char* mangled = work.name();
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

void log_caught_failure(std::string_view kind, const std::type_info* work) {
  try {
    std::string line = std::string(kind) + " failed";
    try {
      if (auto caught = std::current_exception()) std::rethrow_exception(caught);
    } catch (const std::exception& e) {
      line += ": ";
      line += e.what();
    } catch (...) {
      // An exception without a text: the line says only what failed.
    }
    if (work) line += " (posted from " + made_in(*work) + ")";
    write_diagnostic_line(line);
  } catch (...) {
    // No memory for the line: the caller goes on without it.
  }
}

void run_logging_failure(std::string_view kind, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    log_caught_failure(kind, &task.target_type());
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
