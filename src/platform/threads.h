// Starting the program's own threads (a boot, a publisher, a listener). One
// place turns a thread the system will not give, or a body that throws, into
// the process's end with a text that names the thread, so every thread fails
// the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

namespace vorq::platform {

// Runs `body` on a new detached thread and returns without waiting for it.
// When no thread can be started the process ends with the fatal text
// "{purpose} could not be started", and when `body` throws, with
// "{purpose} failed: {what}", so `purpose` names the thread as those
// sentences read ("the restart worker"). Any thread.
void start_thread(std::string_view purpose, std::function<void()> body);

// As start_thread, for a thread the caller joins.
std::thread start_joinable_thread(std::string_view purpose, std::function<void()> body);

// As start_joinable_thread, joined before it returns, on a thread with a
// stack of `stack_bytes`: for work that needs more stack than a thread gets
// by default. A thread that cannot be started ends the process with the
// fatal text `refused`, where the caller has one of its own to give.
void run_on_thread_with_stack(std::string_view purpose, std::size_t stack_bytes, std::string_view refused,
                              std::function<void()> body);

// For work that can wait for a later chance: runs `body` on a new detached
// thread, or gives false (and `body` is dropped unrun) when none can be
// started. A body that throws ends the process as start_thread's does. Any
// thread.
bool try_start_thread(std::string_view purpose, std::function<void()> body);

}  // namespace vorq::platform
