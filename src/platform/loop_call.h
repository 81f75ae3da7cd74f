// Running work on the event-loop thread from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/platform.h"

namespace vorq::platform {

// What a caller hears when the event-loop thread does not answer in time.
inline constexpr std::string_view kNoAnswerInTime = "The window did not answer in time.";

namespace detail {

// What `fn` gives, or the exception it threw as a failure its caller reports.
template <class Fn>
auto call_caught(Fn& fn) -> std::expected<std::invoke_result_t<Fn>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("The window failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("The window failed."));
  }
}

}  // namespace detail

// Runs `fn` on the event-loop thread and gives its result. On the loop thread
// it runs inline (posting and waiting there would deadlock); elsewhere it is
// posted and waited for at most `limit`, after which the failure `timeout_text`
// is given and a late result is dropped. When `fn` throws, the failure names
// what it threw, at once.
template <class Fn>
auto call_on_loop(Platform& p, Fn fn, std::chrono::milliseconds limit,
                  std::string timeout_text = std::string(kNoAnswerInTime))
    -> std::expected<std::invoke_result_t<Fn>, std::string> {
  using Answer = std::expected<std::invoke_result_t<Fn>, std::string>;
  if (p.on_loop_thread()) return detail::call_caught(fn);
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  p.post([promise, fn = std::move(fn)]() mutable { promise->set_value(detail::call_caught(fn)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(std::move(timeout_text));
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop ended and dropped the task without running it.
    return std::unexpected(std::move(timeout_text));
  }
}

}  // namespace vorq::platform
