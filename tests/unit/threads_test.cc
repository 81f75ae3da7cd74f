#include "core/threads.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include "core/desktop_state.h"
#include "features/boot/boot.h"
#include "features/restart/restart_flow.h"
#include "features/updates/install_leftovers.h"
#include "features/web/in_app_browser.h"
#include "support/shell_world.h"

namespace vorq {
namespace {

using testing::ShellWorld;

// From here on this process gets no new thread, as when the system has none
// to give: clone3 is refused as missing, so the C library falls back to
// clone, and a clone that would make a thread fails with EAGAIN. Only for a
// process of its own (a death test's child). False when the kernel or the
// sandbox the tests run in allows no such filter.
bool refuse_new_threads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      // The low half of the flags (little-endian machines).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether refuse_new_threads works here, tried in a child so that this
// process keeps its threads.
bool can_refuse_new_threads() {
  pid_t child = fork();
  if (child == 0) _exit(refuse_new_threads() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define SKIP_WITHOUT_THREAD_REFUSAL() \
  if (!can_refuse_new_threads()) GTEST_SKIP() << "this sandbox allows no seccomp filter"

TEST(StartThread, RunsTheBodyElsewhereWithoutWaitingForIt) {
  // The body cannot end before the caller lets it, so a start that waited
  // for its body would never return. Held by the body too: a detached thread
  // may still be leaving set_value when the test has its answer.
  struct Seen {
    std::latch release{1};
    std::promise<std::thread::id> ran_on;
  };
  auto seen = std::make_shared<Seen>();
  start_thread("the test thread", [seen] {
    seen->release.wait();
    seen->ran_on.set_value(std::this_thread::get_id());
  });
  std::future<std::thread::id> ran_on = seen->ran_on.get_future();
  seen->release.count_down();
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());

  std::thread::id joined_on;
  std::thread joinable = start_joinable_thread("the test thread", [&] { joined_on = std::this_thread::get_id(); });
  ASSERT_TRUE(joinable.joinable());
  const std::thread::id id = joinable.get_id();
  joinable.join();
  EXPECT_EQ(joined_on, id);

  auto tried = std::make_shared<std::promise<void>>();
  std::future<void> tried_done = tried->get_future();
  ASSERT_TRUE(try_start_thread([tried] { tried->set_value(); }));
  tried_done.get();
}

TEST(StartThreadDeathTest, AThreadThatCannotStartEndsTheProcessNamingIt) {
  SKIP_WITHOUT_THREAD_REFUSAL();
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        start_thread("the test publisher", [] {});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("the test publisher could not be started\n"));
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        start_joinable_thread("a test reader", [] {}).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("a test reader could not be started\n"));
  // The one way that lets the caller go on: the body is dropped unrun.
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        bool ran = false;
        const bool started = try_start_thread([&ran] { ran = true; });
        std::_Exit(started || ran ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What the shell does when it gets no thread for its own work: a boot, a
// publication or a restart cannot be done later, so the process ends naming
// the thread; clearing up after a killed install waits for the next start.
TEST(StartThreadDeathTest, EachShellThreadFailsAsItsWorkRequires) {
  SKIP_WITHOUT_THREAD_REFUSAL();
  static const struct {
    const char* name;
    void (*start)(App&);
    const char* fatal;  // nullptr: the process goes on
  } kCases[] = {
      {"boot", [](App& app) { run_boot_thread(app); }, "the boot thread could not be started"},
      {"desktop state", [](App& app) { schedule_desktop_state(app); },
       "the desktop state publisher could not be started"},
      {"in-app browser state", [](App& app) { publish_web_state(app); },
       "the in-app browser's state publisher could not be started"},
      {"restart", [](App& app) { (void)start_backend_restart(app, FlowMode::restart); },
       "the restart worker could not be started"},
      {"install leftovers", [](App&) { start_removing_install_leftovers(); }, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = [&c] {
      ShellWorld w;
      if (!refuse_new_threads()) std::_Exit(2);
      c.start(w.app);
      std::_Exit(0);
    };
    if (c.fatal) {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), ::testing::HasSubstr(std::string(c.fatal) + "\n"));
    } else {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace vorq
