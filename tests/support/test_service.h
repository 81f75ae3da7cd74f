// A tiny service on an ephemeral loopback port for tests of the shell's HTTP
// clients: it records each connection's request bytes and answers with canned
// bytes, whole, trickled one byte at a time, or not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorq::testing {

class TestService {
 public:
  struct Reply {
    std::string bytes;
    // Wait this long before each byte; zero sends the reply in one write.
    std::chrono::milliseconds trickle{0};
    // Leave the connection open after the reply, until the client closes it
    // or the service stops.
    bool keep_open = false;
    // Runs on the service's thread with each request, before the reply.
    std::function<void(const std::string& request)> on_request;
  };

  explicit TestService(Reply reply);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const { return port_; }
  // The requests received so far, one per connection, waiting up to `limit`
  // for at least `count` of them.
  std::vector<std::string> requests(std::size_t count = 0,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

  // A loopback port with nothing listening on it.
  static std::uint16_t unused_port();

 private:
  void serve();
  void answer(int fd);

  Reply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vorq::testing
