#include "platform/threads.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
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
#include <stdexcept>
#include <string>

#include "app/app_main.h"
#include "core/desktop_state.h"
#include "features/boot/boot.h"
#include "features/restart/restart_flow.h"
#include "features/updates/install_leftovers.h"
#include "features/web/in_app_browser.h"
#include "platform/single_instance.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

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
  platform::start_thread("the test thread", [seen] {
    seen->release.wait();
    seen->ran_on.set_value(std::this_thread::get_id());
  });
  std::future<std::thread::id> ran_on = seen->ran_on.get_future();
  seen->release.count_down();
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());

  std::thread::id joined_on;
  std::thread joinable = platform::start_joinable_thread("the test thread", [&] { joined_on = std::this_thread::get_id(); });
  ASSERT_TRUE(joinable.joinable());
  const std::thread::id id = joinable.get_id();
  joinable.join();
  EXPECT_EQ(joined_on, id);

  // A stack of the size asked, the work done when the call returns.
  std::size_t stack = 0;
  std::thread::id built_on;
  platform::run_on_thread_with_stack("the test builder", 16 << 20, "no test builder", [&] {
    built_on = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  EXPECT_NE(built_on, std::this_thread::get_id());
  EXPECT_GE(stack, std::size_t{16} << 20);

  auto tried = std::make_shared<std::promise<void>>();
  std::future<void> tried_done = tried->get_future();
  ASSERT_TRUE(platform::try_start_thread("a test clean-up", [tried] { tried->set_value(); }));
  tried_done.get();
}

TEST(StartThreadDeathTest, AThreadThatCannotStartEndsTheProcessNamingIt) {
  SKIP_WITHOUT_THREAD_REFUSAL();
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        platform::start_thread("the test publisher", [] {});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("the test publisher could not be started\n"));
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        platform::start_joinable_thread("a test reader", [] {}).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("a test reader could not be started\n"));
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        platform::run_on_thread_with_stack("a test builder", 1 << 20, "no thread for the test builder", [] {});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("no thread for the test builder\n"));
  // The one way that lets the caller go on: the body is dropped unrun.
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        bool ran = false;
        const bool started = platform::try_start_thread("a test clean-up", [&ran] { ran = true; });
        std::_Exit(started || ran ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A body that throws ends the process with a text that names its thread,
// rather than with no word at all.
TEST(StartThreadDeathTest, ABodyThatThrowsEndsTheProcessNamingItsThread) {
  static const struct {
    const char* name;
    void (*start)();
    const char* fatal;
  } kCases[] = {
      {"detached",
       [] {
         platform::start_thread("the test publisher", [] { throw std::runtime_error("no more room"); });
         while (true) ::pause();
       },
       "the test publisher failed: no more room\n"},
      {"joined",
       [] { platform::start_joinable_thread("a test reader", [] { throw std::out_of_range("line 7"); }).join(); },
       "a test reader failed: line 7\n"},
      {"not an exception", [] { platform::start_joinable_thread("a test reader", [] { throw 7; }).join(); },
       "a test reader failed\n"},
      {"tried",
       [] {
         if (!platform::try_start_thread("a test clean-up", [] { throw std::runtime_error("gone"); })) std::_Exit(2);
         while (true) ::pause();
       },
       "a test clean-up failed: gone\n"},
      {"on a stack of its own",
       [] {
         platform::run_on_thread_with_stack("a test builder", 1 << 20, "no test builder",
                                            [] { throw std::runtime_error("bad"); });
       },
       "a test builder failed: bad\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.start();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.fatal));
  }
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
      {"application context", [](App&) { (void)build_context_on_large_stack(); },
       "unable to create thread with 8MiB stack"},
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

// The listener of the single-instance socket is a thread of the shell's like
// the others: refused, it ends the process naming it.
TEST(StartThreadDeathTest, TheInstanceListenerThatCannotStartEndsTheProcessNamingIt) {
  SKIP_WITHOUT_THREAD_REFUSAL();
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        auto server = platform::SingleInstanceServer::listen(dir.path() / "instance", [](platform::SecondStart) {});
        std::_Exit(server ? 0 : 3);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("the single-instance listener could not be started\n"));
}

}  // namespace
}  // namespace vorq
