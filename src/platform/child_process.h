// Child processes with piped output, in a session of their own (no
// controlling terminal, their own process group), stdin from /dev/null and
// no other descriptor of this process than their output pipes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vorq::platform {

struct ChildCommand {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Variables set in the child's copy of this process's environment,
  // replacing values already there.
  std::map<std::string, std::string> env;
  // The child's whole environment ("NAME=value" entries) instead of this
  // process's; `env` still applies on top of it.
  std::optional<std::vector<std::string>> environment;
};

// A started child. The caller owns both descriptors and reaps the process
// with wait_child.
struct ChildProcess {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the child. Failure: the system's description of why it could not be
// created ("No such file or directory").
Result<ChildProcess> spawn_child(const ChildCommand& command);

// Waits for the child to end; gives its wait status, or -1.
int wait_child(pid_t pid);
// The same, with the system's description of a failed wait.
Result<int> wait_child_status(pid_t pid);

// Splits a byte stream into lines: a line ends at a line feed, which is
// removed together with one carriage return before it; a last line without a
// line feed counts when the stream ends. Lines have no length limit.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  void feed(std::string_view bytes, const OnLine& on_line);
  void finish(const OnLine& on_line);

 private:
  std::string partial_;
};

// Reads `fd` until it ends (or fails other than by an interruption), calling
// `on_line` for each line. Closes nothing. Blocks the calling thread.
void read_lines(int fd, const LineSplitter::OnLine& on_line);

}  // namespace vorq::platform
