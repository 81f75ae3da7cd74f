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
  // The child is killed when the thread that started it ends, this process
  // included (however it ends). Only the child itself: what it starts lives
  // on unless its group is ended (end_group_with_program).
  bool dies_with_starter = false;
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
// Waits for the child to end without reaping it, so its process id (and the
// id of a group it leads) cannot be taken by another process until
// wait_child_status reaps it. Failure: the system's description.
Status wait_child_exited(pid_t pid);
// Whether the child has ended, without waiting and without reaping it; a
// process that is not (or no longer) a child of this process counts as ended.
bool child_exited(pid_t pid);

// What the kernel shows of one process in /proc/<pid>/stat: its program's
// name (cut to 15 bytes), its state letter ('Z' for a zombie), its parent
// and its group. None once it has gone or the record cannot be read.
struct ProcessStatus {
  std::string name;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};
std::optional<ProcessStatus> process_status(pid_t pid);
// A process that has not ended: neither a zombie nor on its way out.
bool is_live(const ProcessStatus& status);

// Whether a process of group `group` other than its leader (the process
// whose id the group has) runs; a zombie does not. None when this process's
// /proc cannot tell (it is missing, or shows another pid namespace).
std::optional<bool> group_has_other_process(pid_t group);

// Process groups that end with this program: end_program_groups kills every
// group registered and not yet released. Release a group before its leader
// is reaped, so a recycled id is never killed. Any thread.
void end_group_with_program(pid_t group);
void release_group(pid_t group);
// Kills the registered groups; called once the event loop has ended.
void end_program_groups();

// Splits a byte stream into lines: a line ends at a line feed, which is
// removed together with one carriage return before it; a last line without a
// line feed counts when the stream ends. Without a limit lines may be of any
// length; with one, a longer line keeps its first `max_line` bytes (less the
// end of a UTF-8 character cut in two) and the rest up to its line feed is
// dropped as it arrives, so the splitter never holds more than `max_line`.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  LineSplitter() = default;
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  void feed(std::string_view bytes, const OnLine& on_line);
  void finish(const OnLine& on_line);
  // Bytes of the unfinished line held now.
  std::size_t held() const { return partial_.size(); }

 private:
  void keep(std::string_view piece);

  std::string partial_;
  std::size_t max_line_ = static_cast<std::size_t>(-1);
  bool cut_ = false;  // the line passed the limit: its rest is dropped
};

// Reads `fd` until it ends (or fails other than by an interruption), calling
// `on_line` for each line. Closes nothing. Blocks the calling thread.
void read_lines(int fd, const LineSplitter::OnLine& on_line);

}  // namespace vorq::platform
