// The single-instance lock: a Unix-domain socket named after the application
// identifier in $XDG_RUNTIME_DIR (else a per-user temporary folder).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace vorq::platform {

// Without $XDG_RUNTIME_DIR the socket lies in a folder of its own in the
// shared temporary folder, which this user must own alone: another user who
// made it first would otherwise hold every start. Fails, naming the folder,
// when it is not a real folder of this user closed to everyone else.
Result<std::filesystem::path> single_instance_socket_path(const std::string& identifier);

// How long one connection to the instance socket may take, whole: a client
// that trickles its message is dropped when it runs out, whatever it sends.
inline constexpr int kInstanceConnectionLimitMs = 5000;
// How long a start waits for the running instance to take it over, whole.
inline constexpr int kHandOverLimitMs = 10000;

enum class HandOver {
  handed,       // a running instance took the start: end with exit code 0
  no_instance,  // nobody listens on the socket: this start is the instance
  not_taken,    // something listens but did not take the start in time
};

// Hands this start's arguments and current folder to a running instance.
// Blocks for at most `limit_ms`. Never removes the socket.
HandOver hand_over_to_running_instance(const std::filesystem::path& socket, const SecondStart& start,
                                       int limit_ms = kHandOverLimitMs);

// Owns the socket while the program runs. `on_start` is called on a listener
// thread for every later start that sent a readable message; the owner posts
// it to its event loop. Connections are served side by side, each within
// `connection_limit_ms` from its accept, so none can hold up another.
class SingleInstanceServer {
 public:
  // Fails, and leaves the socket alone, when a live process still listens on
  // it; only a socket nobody listens on is replaced.
  static Result<std::unique_ptr<SingleInstanceServer>> listen(const std::filesystem::path& socket,
                                                              std::function<void(SecondStart)> on_start,
                                                              int connection_limit_ms = kInstanceConnectionLimitMs);
  ~SingleInstanceServer();

 private:
  SingleInstanceServer() = default;
  void serve();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int connection_limit_ms_ = kInstanceConnectionLimitMs;
  std::filesystem::path path_;
  std::function<void(SecondStart)> on_start_;
  std::thread thread_;
};

}  // namespace vorq::platform
