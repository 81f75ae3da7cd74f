/*
 * Opens TCP connections to the IPv4 loopback address with a bounded wait, then makes each socket
 * blocking so that the kernel's per-call send and receive time limits bound send_all and
 * receive_some. Calls go in order: connect_loopback, then set_send_limit and set_receive_limit,
 * then sends and receives. LoopbackSocket is the sole owner of its descriptor; a move hands it
 * over and leaves -1 behind, so only one object ever closes it.
 */
#include "core/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorq {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// Splits the count into seconds and the microsecond rest, e.g. 2'500'000 µs gives tv_sec 2 and
// tv_usec 500'000.
timeval to_timeval(microseconds limit) {
  if (limit < microseconds(1)) limit = microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  return tv;
}

bool set_limit(const LoopbackSocket& socket, int option, microseconds limit) {
  timeval tv = to_timeval(limit);
  return setsockopt(socket.fd(), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  // Without this check a self-move would close its own descriptor and then keep the closed number.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LoopbackSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<LoopbackSocket> connect_loopback(std::uint16_t port, microseconds limit) {
  // Non-blocking only so that connect can return at once and its wait be bounded by poll below.
  LoopbackSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::nullopt;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    auto deadline = steady_clock::now() + limit;
    while (true) {
      // Rounding up keeps a rest under one millisecond from becoming a poll of 0, which returns at
      // once: 300 µs left waits 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{socket.fd(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT only says the attempt finished; SO_ERROR tells a completed connection from a refused
    // one.
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  int flags = fcntl(socket.fd(), F_GETFL);
  // Cleared so that send and recv block and the SO_SNDTIMEO and SO_RCVTIMEO limits apply to them.
  if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return socket;
}

bool set_send_limit(const LoopbackSocket& socket, microseconds limit) { return set_limit(socket, SO_SNDTIMEO, limit); }

bool set_receive_limit(const LoopbackSocket& socket, microseconds limit) {
  return set_limit(socket, SO_RCVTIMEO, limit);
}

bool send_all(const LoopbackSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a service that has gone away must give an error here, not
    // a SIGPIPE that ends the whole program.
    ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> receive_some(const LoopbackSocket& socket, std::string& out, std::size_t max) {
  std::size_t old = out.size();
  // Grown up front so recv writes straight into `out`, then cut back to what arrived; on failure
  // `out` is left as it was.
  out.resize(old + max);
  while (true) {
    ssize_t n = ::recv(socket.fd(), out.data() + old, max, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.resize(old);
      return std::nullopt;
    }
    out.resize(old + static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

}  // namespace vorq
