// Reading a child's output while watching the child itself: the output of a
// process can end long before the process does (it closed it), or outlive it
// (a process it left behind holds it open). Either way the reader gets its
// answer within a bounded time.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/child_process.h"

namespace vorq::platform {

struct ChildWatchLimits {
  // After the child exited, what is still coming on its output is read for
  // at most this long.
  std::chrono::milliseconds after_exit{2'000};
  // After the output ended, the child is waited for at most this long.
  std::chrono::milliseconds after_output{3'000};
  // How often the child is looked at while its output is quiet, where the
  // system gives no descriptor that tells when it ends; elsewhere the reader
  // sleeps until output comes, the child ends or a deadline is due.
  std::chrono::milliseconds look{200};
};

// Reads `fd` line by line, as read_lines does, until the output has ended and
// the child `pid` has exited, or one of the two has happened and its limit has
// passed. True when the child has exited (or was no child to watch). Never
// reaps it: until the caller does, its id, and that of a group it leads,
// cannot pass to another process. Closes nothing. Blocks the calling thread.
bool read_child_lines(int fd, pid_t pid, const LineSplitter::OnLine& on_line, const ChildWatchLimits& limits = {});

namespace detail {
// read_child_lines with the child's process descriptor `pidfd` (pidfd_open)
// given, or -1 for looking at the child every `limits.look`. Closes nothing.
bool read_child_lines_with(int fd, pid_t pid, int pidfd, const LineSplitter::OnLine& on_line,
                           const ChildWatchLimits& limits);
}  // namespace detail

}  // namespace vorq::platform
