/*
 * Every thread body is wrapped by ending_on_throw, so a body that throws ends the process through
 * fatal with a text that names the thread's purpose. The wrapped body is then started in one of
 * three ways: detached or joinable through std::thread, or on a pthread with a chosen stack size
 * that the caller waits for. For std::thread, new_thread turns the system_error of a refused
 * thread into an empty result. start_thread and try_start_thread differ only when the system
 * refuses a thread: the first ends the process, the second returns false.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/diagnostics.h"

namespace vorq::platform {
namespace {

// `body` as a thread runs it: an exception that would leave the thread ends
// the process with a text that names it, where the runtime would end it
// without one.
std::function<void()> ending_on_throw(std::string_view purpose, std::function<void()> body) {
  // purpose is copied into an owned string because the caller's view may be gone by the time the
  // thread runs the body.
  return [purpose = std::string(purpose), body = std::move(body)] {
    try {
      body();
    } catch (abi::__forced_unwind&) {
      throw;  // a thread's cancellation or exit, not a failure
    } catch (const std::exception& e) {
      fatal(purpose + " failed: " + e.what());
    } catch (...) {
      fatal(purpose + " failed");
    }
  };
}

std::optional<std::thread> new_thread(std::string_view purpose, std::function<void()> body) {
  try {
    return std::thread(ending_on_throw(purpose, std::move(body)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

[[noreturn]] void not_started(std::string_view purpose) { fatal(std::string(purpose) + " could not be started"); }
[[noreturn]] void refused_with(std::string_view text) { fatal(std::string(text)); }

// pthread_create takes a C function, so this gets the address of the guarded std::function that
// run_on_thread_with_stack keeps on its own stack.
void* run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

std::thread start_joinable_thread(std::string_view purpose, std::function<void()> body) {
  std::optional<std::thread> thread = new_thread(purpose, std::move(body));
  if (!thread) not_started(purpose);
  return std::move(*thread);
}

void start_thread(std::string_view purpose, std::function<void()> body) {
  start_joinable_thread(purpose, std::move(body)).detach();
}

void run_on_thread_with_stack(std::string_view purpose, std::size_t stack_bytes, std::string_view refused,
                              std::function<void()> body) {
  std::function<void()> guarded = ending_on_throw(purpose, std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) refused_with(refused);
  pthread_t thread{};
  // The && skips pthread_create when the stack size is refused, so no thread starts with the
  // default stack; attr is destroyed in both cases before any refusal.
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, &run_body, &guarded) == 0;
  pthread_attr_destroy(&attr);
  if (!started) refused_with(refused);
  // Joining here keeps `guarded`, whose address the thread holds, alive until the body has
  // finished.
  pthread_join(thread, nullptr);
}

bool try_start_thread(std::string_view purpose, std::function<void()> body) {
  std::optional<std::thread> thread = new_thread(purpose, std::move(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace vorq::platform
