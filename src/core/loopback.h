// Plain TCP connections to a service on the IPv4 loopback address, with the
// time limits the shell's small HTTP exchanges need.
//
// Blocking: never call these on the event-loop thread. A `LoopbackSocket`
// owns its descriptor and closes it when it goes out of scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorq {

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:`port`, waiting at most `limit`; none on refusal,
// error or time-out. The socket is left blocking.
std::optional<LoopbackSocket> connect_loopback(std::uint16_t port, std::chrono::microseconds limit);

// Sets the socket's per-call send or receive time limit. A limit below one
// microsecond is raised to one, since zero would mean "wait forever".
bool set_send_limit(const LoopbackSocket& socket, std::chrono::microseconds limit);
bool set_receive_limit(const LoopbackSocket& socket, std::chrono::microseconds limit);

// Writes all of `bytes`, continuing after partial writes. False on an error,
// a send that accepts nothing or one that outlasts the send limit.
bool send_all(const LoopbackSocket& socket, std::string_view bytes);

// One receive of at most `max` bytes appended to `out`, repeated when a
// signal interrupts it. The count received (0 at the end of the stream), or
// none on an error or when the receive limit ran out.
std::optional<std::size_t> receive_some(const LoopbackSocket& socket, std::string& out, std::size_t max);

}  // namespace vorq
