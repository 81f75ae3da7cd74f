#include "platform/child_watch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

namespace vorq::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool child_gone(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

int poll_ms(std::chrono::milliseconds look, std::optional<Clock::time_point> stop_at) {
  auto wait = look;
  if (stop_at) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop_at - Clock::now());
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  return static_cast<int>(wait.count());
}

}  // namespace

bool read_child_lines(int fd, pid_t pid, const LineSplitter::OnLine& on_line, const ChildWatchLimits& limits) {
  LineSplitter lines;
  char buffer[65536];
  bool reaped = false;
  bool output_open = true;
  std::optional<Clock::time_point> stop_at;
  while (true) {
    if (!reaped && child_gone(pid)) {
      reaped = true;
      if (output_open) stop_at = Clock::now() + limits.after_exit;
    }
    if (!output_open) {
      if (reaped) break;
      if (!stop_at) stop_at = Clock::now() + limits.after_output;
    }
    if (stop_at && Clock::now() >= *stop_at) break;

    if (!output_open) {
      ::poll(nullptr, 0, poll_ms(limits.look, stop_at));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_ms(limits.look, stop_at));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      output_open = false;
      continue;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A pipe that fails to read will not recover; retrying would spin.
    if (n <= 0) {
      output_open = false;
      continue;
    }
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line);
  }
  lines.finish(on_line);
  return reaped;
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { (void)wait_child(pid); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace vorq::platform
