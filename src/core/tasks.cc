#include "core/tasks.h"

#include "core/app.h"

namespace vorq {

void spawn_task(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    fatal("a command task could not be started");
  }
}

}  // namespace vorq
