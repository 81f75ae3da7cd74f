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

std::filesystem::path single_instance_socket_path(const std::string& identifier);

// Hands this start's arguments and current folder to a running instance.
// True when one took them: the caller then ends with exit code 0.
bool hand_over_to_running_instance(const std::filesystem::path& socket, const SecondStart& start);

// Owns the socket while the program runs. `on_start` is called on a listener
// thread for every later start; the owner posts it to its event loop.
class SingleInstanceServer {
 public:
  static Result<std::unique_ptr<SingleInstanceServer>> listen(const std::filesystem::path& socket,
                                                              std::function<void(SecondStart)> on_start);
  ~SingleInstanceServer();

 private:
  SingleInstanceServer() = default;
  void serve();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  std::function<void(SecondStart)> on_start_;
  std::thread thread_;
};

}  // namespace vorq::platform
