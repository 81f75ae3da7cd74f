#include "platform/child_watch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Only ends a watch that would otherwise never end (its leftovers are killed
// so that it returns); no case is meant to come near it.
constexpr auto kHangGuard = 60s;
// Deadlines a case relies on passing, and ones it relies on never reaching.
constexpr auto kShort = 100ms;
constexpr auto kLong = 3min;

enum class Mode {
  // The child's end is told by its process descriptor; it is never looked
  // at, so a watch that still relied on looking would not notice the end.
  descriptor,
  // The fallback where no descriptor can be had: the child is looked at.
  looking,
};

struct Outcome {
  std::vector<std::string> lines;
  bool exited = false;
  bool child_alive_after = false;        // the child had not ended when the watch returned
  bool reaped_by_watch = false;          // the watch reaped a child it saw end
  bool left_behind_alive_after = false;  // nor the process it left holding the output
  bool hung = false;
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Whether `pid`, a child of this process, has ended and is not yet reaped.
bool zombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Runs `script` (its $1 is a file where it may write the id of a process it
// leaves behind) under the watch. `reap_first`: the child is reaped by the
// caller before the watch starts. Everything left is killed afterwards.
Outcome watch(Mode mode, const std::string& script, platform::ChildWatchLimits limits, bool reap_first = false) {
  TempDir dir;
  const auto left_file = dir.path() / "left";
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script, "sh", left_file.string()};
  auto child = platform::spawn_child(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  ::close(child->stderr_fd);
  if (reap_first) (void)platform::wait_child(child->pid);

  Outcome out;
  auto on_line = [&out](std::string_view line) { out.lines.emplace_back(line); };
  auto running = std::async(std::launch::async, [&] {
    if (mode == Mode::looking) {
      limits.look = 20ms;
      return platform::detail::read_child_lines_with(child->stdout_fd, child->pid, -1, on_line, limits);
    }
    limits.look = 24h;
    return platform::read_child_lines(child->stdout_fd, child->pid, on_line, limits);
  });
  pid_t left = 0;
  if (running.wait_for(kHangGuard) != std::future_status::ready) {
    out.hung = true;
    ::kill(-child->pid, SIGKILL);
  }
  out.exited = running.get();
  std::ifstream(left_file) >> left;
  out.child_alive_after = !reap_first && !out.exited && !zombie(child->pid);
  out.reaped_by_watch = !reap_first && out.exited && !zombie(child->pid);
  out.left_behind_alive_after = alive(left);

  ::kill(-child->pid, SIGKILL);
  if (left > 0) ::kill(left, SIGKILL);
  if (!reap_first) (void)platform::wait_child(child->pid);
  ::close(child->stdout_fd);
  return out;
}

// Every way a child and its output can end, watched both ways: the lines
// read, whether the child was seen to end, and what was still running when
// the watch gave its answer (which tells a deadline from an end). The watch
// never reaps the child: its id stays its own until its caller reaps it.
TEST(ChildWatch, EndsAsTheChildAndItsOutputDo) {
  static const struct {
    const char* name;
    const char* script;
    platform::ChildWatchLimits limits;
    bool reap_first;
    std::vector<std::string> lines;
    bool exited;
    bool child_alive_after;
    bool left_behind_alive_after;
  } kCases[] = {
      {"trickles, then exits",
       "echo one; sleep 0.05; printf 'tw'; sleep 0.05; printf 'o\\n'; sleep 0.05; printf three; exit 0",
       {kLong, kLong},
       false,
       {"one", "two", "three"},
       true,
       false,
       false},
      {"exits while a process it left holds its output: read up to the deadline after the exit",
       "echo early; sleep 1000 & echo $! > \"$1\"; sleep 0.1; exit 3",
       {kShort, kLong},
       false,
       {"early"},
       true,
       false,
       true},
      {"exits, and what it left writes once the exit is seen, then ends",
       "echo early; (while s=$(cut -d' ' -f3 /proc/$$/stat 2>/dev/null) && [ \"$s\" != Z ]; do sleep 0.01; done; "
       "echo late) & exit 0",
       {kLong, kLong},
       false,
       {"early", "late"},
       true,
       false,
       false},
      {"closes its output and never exits: waited for up to the deadline after the output",
       "echo early; exec >&- 2>&-; exec sleep 1000",
       {kLong, kShort},
       false,
       {"early"},
       false,
       true,
       false},
      {"closes its output, then exits",
       "echo early; exec >&- 2>&-; exec sleep 0.1",
       {kLong, kLong},
       false,
       {"early"},
       true,
       false,
       false},
      {"already reaped, its output held by a process it left",
       "echo early; sleep 1000 & echo $! > \"$1\"; exit 0",
       {kShort, kLong},
       true,
       {"early"},
       true,
       false,
       true},
      {"already reaped, its output closed", "echo early; echo done", {kLong, kLong}, true, {"early", "done"}, true,
       false, false},
  };
  for (Mode mode : {Mode::descriptor, Mode::looking}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(mode == Mode::descriptor ? "descriptor: " : "looking: ") + c.name);
      Outcome out = watch(mode, c.script, c.limits, c.reap_first);
      ASSERT_FALSE(out.hung) << "the watch did not end";
      EXPECT_EQ(out.lines, c.lines);
      EXPECT_EQ(out.exited, c.exited);
      EXPECT_FALSE(out.reaped_by_watch);
      EXPECT_EQ(out.child_alive_after, c.child_alive_after);
      EXPECT_EQ(out.left_behind_alive_after, c.left_behind_alive_after);
    }
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A line handler that throws leaves the watch at once, and the descriptor it
// held on the child goes with it: a reader that fails on every build's output
// must not run the process out of descriptors.
TEST(ChildWatch, AHandlerThatThrowsLeavesNoDescriptorOpen) {
  const int probe = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (probe < 0) GTEST_SKIP() << "this system gives no process descriptors";
  ::close(probe);
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo one; echo two; exec sleep 1000"};
  auto child = platform::spawn_child(command);
  ASSERT_TRUE(child) << child.error();
  ::close(child->stderr_fd);
  const std::size_t before = open_descriptors();
  int calls = 0;
  auto throws_once = [&calls](std::string_view) {
    if (++calls == 1) throw std::runtime_error("the handler failed");
  };
  EXPECT_THROW(platform::read_child_lines(child->stdout_fd, child->pid, throws_once, {kLong, kLong}),
               std::runtime_error);
  EXPECT_EQ(open_descriptors(), before);
  ::kill(-child->pid, SIGKILL);
  (void)platform::wait_child(child->pid);
  ::close(child->stdout_fd);
}

}  // namespace
}  // namespace vorq
