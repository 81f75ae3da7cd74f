// Running work on the event-loop thread from any thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "platform/platform.h"

namespace vorq::platform {

// Runs `fn` on the event-loop thread and gives its result. On the loop thread
// it runs inline (posting and waiting there would deadlock); elsewhere it is
// posted and waited for at most `limit`, after which the failure `timeout_text`
// is given and a late result is dropped.
template <class Fn>
auto call_on_loop(Platform& p, Fn fn, std::chrono::milliseconds limit,
                  std::string timeout_text = "The window did not answer in time.")
    -> std::expected<std::invoke_result_t<Fn>, std::string> {
  using T = std::invoke_result_t<Fn>;
  if (p.on_loop_thread()) {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  p.post([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<T>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(std::move(timeout_text));
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    // The loop ended and dropped the task without running it.
    return std::unexpected(std::move(timeout_text));
  }
}

}  // namespace vorq::platform
