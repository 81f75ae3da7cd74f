// Where page commands and their blocking work run: each on a thread of its
// own, never on the event-loop thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

namespace vorq {

// Runs `task` on a new detached thread. A thread that cannot be started is
// fatal for the process.
void spawn_task(std::function<void()> task);

// Runs blocking work on a thread of its own and waits for its result. Nothing
// when the work could not deliver one (its thread could not start, or it
// ended by an exception); callers answer their refusal text then.
template <class Fn>
auto run_blocking(Fn fn) -> std::optional<std::invoke_result_t<Fn>> {
  using T = std::invoke_result_t<Fn>;
  std::packaged_task<T()> work(std::move(fn));
  auto result = work.get_future();
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  try {
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorq
