#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace vorq {
namespace {

std::string own_name() {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return name;
}

// A name the kernel keeps whole that holds what the record itself is split
// by: a reader that takes the first ")" or splits at spaces misreads it.
constexpr const char kAwkwardName[] = "a) b (c) Z 1 1";

// A child that renames itself and waits to be killed.
pid_t start_renamed_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, kAwkwardName);
    for (;;) ::pause();
  }
  return pid;
}

TEST(ProcessStatus, ReadsNameStateParentAndGroupOfLiveEndedAndGoneProcesses) {
  auto self = platform::process_status(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, own_name());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_TRUE(platform::is_live(*self));

  const pid_t child = start_renamed_child();
  ASSERT_GT(child, 0);
  std::optional<platform::ProcessStatus> renamed;
  for (int i = 0; i < 1000; ++i) {
    renamed = platform::process_status(child);
    if (renamed && renamed->name == kAwkwardName) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, kAwkwardName);
  EXPECT_EQ(renamed->parent, ::getpid());
  EXPECT_EQ(renamed->group, ::getpgrp());
  EXPECT_TRUE(platform::is_live(*renamed));

  // Ended but not reaped: still there, no longer live.
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = platform::process_status(child);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_FALSE(platform::is_live(*zombie));

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(platform::process_status(child)) << "a reaped child has no record";
}

}  // namespace
}  // namespace vorq
