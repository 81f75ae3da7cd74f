#include "platform/diagnostics.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vorq::platform {
namespace {

std::mutex& write_lock() {
  static auto* lock = new std::mutex;  // never destroyed: threads may write during exit
  return *lock;
}

// One piece of at most PIPE_BUF bytes: a pipe that polls writable takes that
// much without blocking. Gives the bytes written, 0 when it would wait.
std::size_t write_piece(std::string_view piece) {
  while (true) {
    // A socket (a journal stream) says itself whether it would wait.
    ssize_t n = ::send(STDERR_FILENO, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != ENOTSOCK) return 0;
    break;
  }
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // POLLERR: nobody will ever read it; writing would raise SIGPIPE.
  if (ready <= 0 || (p.revents & POLLERR) || !(p.revents & POLLOUT)) return 0;
  while (true) {
    ssize_t n = ::write(STDERR_FILENO, piece.data(), piece.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

void write_diagnostic_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest(text);
  std::lock_guard hold(write_lock());
  while (!rest.empty()) {
    std::size_t n = write_piece(rest.substr(0, std::min<std::size_t>(rest.size(), PIPE_BUF)));
    if (n == 0) return;
    rest.remove_prefix(n);
  }
}

void fatal(std::string_view message) {
  // An error output that nobody reads must not turn the end into a hang.
  write_diagnostic_line(message);
  std::_Exit(1);
}

}  // namespace vorq::platform
