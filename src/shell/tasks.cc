/*
 * Starts each task on a detached thread; a thread that cannot be created goes to fatal.
 */
#include "shell/tasks.h"

#include "shell/app.h"

namespace vorq {

void spawn_task(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    fatal("a command task could not be started");
  }
}

}  // namespace vorq
