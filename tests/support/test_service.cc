#include "test_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorq::testing {
namespace {

// Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose into
// `port`. On any failure the socket is closed before throwing, so the caller gets either a
// listening descriptor or an exception.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind or listen failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Whether `request` holds a whole request: its header block and as many body
// bytes as its Content-Length names.
bool complete(const std::string& request) {
  auto end = request.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  auto at = request.find("\r\nContent-Length: ");
  // 18 is the length of "\r\nContent-Length: ", so the digits are parsed right after it. A match
  // after the blank line is body text and is ignored. For example, a blank line found at 100 with
  // length 5 needs 100 + 4 + 5 = 109 bytes.
  if (at != std::string::npos && at < end) length = std::strtoul(request.c_str() + at + 18, nullptr, 10);
  return request.size() >= end + 4 + length;
}

}  // namespace

TestService::TestService(Reply reply) : reply_(std::move(reply)) {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

TestService::~TestService() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> TestService::requests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock g(lock_);
  // Returns after `limit` even when fewer than `count` requests have arrived. With the default
  // count 0 it returns a copy at once.
  changed_.wait_for(g, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

std::uint16_t TestService::unused_port() {
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

void TestService::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void TestService::answer(int fd) {
  std::string request;
  char buf[4096];
  while (!stop_ && !complete(request)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard g(lock_);
    // The request is recorded even when the read ended early, on stop or on the client closing, so
    // each accepted connection adds exactly one entry.
    requests_.push_back(request);
  }
  changed_.notify_all();
  if (reply_.on_request) reply_.on_request(request);

  if (reply_.trickle.count() == 0) {
    std::size_t sent = 0;
    while (sent < reply_.bytes.size()) {
      ssize_t n = ::send(fd, reply_.bytes.data() + sent, reply_.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  } else {
    for (char c : reply_.bytes) {
      // Waits in 10 ms steps so a stop is noticed mid-wait. A trickle of 25 ms sleeps three steps,
      // 30 ms, before each byte.
      for (auto waited = std::chrono::milliseconds(0); waited < reply_.trickle && !stop_;
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  }
  while (reply_.keep_open && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace vorq::testing
