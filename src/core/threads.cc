/*
 * Starts threads for a function in three ways. Each one catches the std::system_error thrown when
 * a thread cannot be started: start_joinable_thread hands that case to fatal, start_thread
 * detaches what it returns, and try_start_thread answers false.
 */
#include "core/threads.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/app.h"

namespace vorq {
namespace {

std::optional<std::thread> new_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::thread start_joinable_thread(std::string_view purpose, std::function<void()> body) {
  std::optional<std::thread> thread = new_thread(std::move(body));
  if (!thread) fatal(std::string(purpose) + " could not be started");
  return std::move(*thread);
}

void start_thread(std::string_view purpose, std::function<void()> body) {
  start_joinable_thread(purpose, std::move(body)).detach();
}

bool try_start_thread(std::function<void()> body) {
  std::optional<std::thread> thread = new_thread(std::move(body));
  if (!thread) return false;
  // Detached at once, so no caller ever has to join it.
  thread->detach();
  return true;
}

}  // namespace vorq
