#include "platform/child_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/unique_fd.h"

namespace vorq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds for poll: until `stop_at`, capped at `cap` when there is one;
// -1 (no limit) when there is neither.
int poll_ms(std::optional<std::chrono::milliseconds> cap, std::optional<Clock::time_point> stop_at) {
  std::optional<std::chrono::milliseconds> wait = cap;
  if (stop_at) {
    auto left = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(*stop_at - Clock::now()));
    wait = wait ? std::min(*wait, left) : left;
  }
  return wait ? static_cast<int>(wait->count()) : -1;
}

}  // namespace

namespace detail {

bool read_child_lines_with(int fd, pid_t pid, int pidfd, const LineSplitter::OnLine& on_line,
                           const ChildWatchLimits& limits) {
  LineSplitter lines;
  char buffer[65536];
  bool exited = false;  // the child is known to have ended
  bool output_open = true;
  std::optional<Clock::time_point> stop_at;
  // Without a descriptor for the child, nothing tells this thread that it
  // ended: it is looked at every `look` instead.
  std::optional<std::chrono::milliseconds> cap;
  if (pidfd < 0) cap = limits.look;
  while (true) {
    if (!exited && child_exited(pid)) {
      exited = true;
      if (output_open) stop_at = Clock::now() + limits.after_exit;
    }
    if (!output_open) {
      if (exited) break;
      if (!stop_at) stop_at = Clock::now() + limits.after_output;
    }
    if (stop_at && Clock::now() >= *stop_at) break;

    pollfd p[2];
    nfds_t count = 0;
    int output_at = -1, child_at = -1;
    if (output_open) {
      output_at = static_cast<int>(count);
      p[count++] = {fd, POLLIN, 0};
    }
    if (!cap && !exited) {
      child_at = static_cast<int>(count);
      p[count++] = {pidfd, POLLIN, 0};
    }
    int ready = ::poll(count ? p : nullptr, count, poll_ms(cap, stop_at));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // What cannot be waited on is not waited on again, or this would spin:
      // the output is given up, and the child looked at until its deadline.
      output_open = false;
      cap = limits.look;
      continue;
    }
    if (child_at >= 0 && p[child_at].revents != 0) {
      exited = true;
      if (output_open) stop_at = Clock::now() + limits.after_exit;
    }
    if (output_at < 0 || p[output_at].revents == 0) continue;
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
  return exited;
}

}  // namespace detail

bool read_child_lines(int fd, pid_t pid, const LineSplitter::OnLine& on_line, const ChildWatchLimits& limits) {
  // Ended already, or gone (reaped, or never this process's child): nothing
  // to watch but the output. Looked at before a descriptor is opened, so that
  // it is never opened on a process that took over a freed id.
  UniqueFd pidfd;
  if (!child_exited(pid)) {
    // A descriptor that becomes readable when the child ends lets the thread
    // sleep until something happens. Kernels before 5.3 lack it (ENOSYS) and
    // some sandboxes refuse it (EPERM): there, and only there, the child is
    // looked at every `look` instead.
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  return detail::read_child_lines_with(fd, pid, pidfd.fd, on_line, limits);
}

}  // namespace vorq::platform
