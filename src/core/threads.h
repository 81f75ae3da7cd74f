// Starting the shell's own worker threads (a boot, a publisher, a watcher).
// One place turns a thread the system will not give into the process's end,
// so every such thread fails the same way and names what it was for.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace vorq {

// Runs `body` on a new detached thread and returns without waiting for it.
// When no thread can be started the process ends with the fatal text
// "{purpose} could not be started", so `purpose` names the thread as that
// sentence reads ("the restart worker"). Any thread.
void start_thread(std::string_view purpose, std::function<void()> body);

// As start_thread, for a thread the caller joins.
std::thread start_joinable_thread(std::string_view purpose, std::function<void()> body);

// For work that can wait for a later chance: runs `body` on a new detached
// thread, or gives false (and `body` is dropped unrun) when none can be
// started. Any thread.
bool try_start_thread(std::function<void()> body);

}  // namespace vorq
