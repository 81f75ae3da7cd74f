#include "platform/loop_tasks.h"

#include <iterator>

namespace vorq::platform {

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
    task();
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
