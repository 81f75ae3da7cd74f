#include "features/boot/left_host.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/threads.h"

namespace vorq {
namespace {

constexpr auto kLook = std::chrono::milliseconds(20);
constexpr auto kAfterKill = std::chrono::seconds(5);

// Only whoever holds the lock reaps the host: its watch while nobody ends it,
// else the boot that ends it. So while the record names a host, its id is
// never another process's.
struct LeftHost {
  std::mutex lock;
  pid_t pid = -1;
  std::uint64_t generation = 0;  // which keep_left_host the record is from
  bool ending = false;           // a boot is ending it and reaps it
};
LeftHost& left_host() {
  static auto* host = new LeftHost;  // watches may outlive exit's clean-up
  return *host;
}

// Whether `pid` has exited, leaving it unreaped; a process that is not a
// child (any more) counts as exited.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno != EINTR;
  return info.si_pid == pid;
}

bool wait_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!has_exited(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kLook);
  }
  return true;
}

}  // namespace

void keep_left_host(pid_t pid) {
  LeftHost& host = left_host();
  std::uint64_t generation;
  {
    std::lock_guard hold(host.lock);
    host.pid = pid;
    host.ending = false;
    generation = ++host.generation;
  }
  (void)platform::try_start_thread("the reaper of a desktop host left running", [pid, generation] {
    (void)platform::wait_child_exited(pid);
    LeftHost& host = left_host();
    std::lock_guard hold(host.lock);
    if (host.generation != generation || host.pid != pid || host.ending) return;
    (void)platform::wait_child(pid);
    host.pid = -1;
  });
}

void end_left_host(std::chrono::milliseconds grace) {
  LeftHost& host = left_host();
  pid_t pid;
  std::uint64_t generation;
  {
    std::lock_guard hold(host.lock);
    if (host.pid <= 0 || host.ending) return;
    host.ending = true;
    pid = host.pid;
    generation = host.generation;
  }
  // Unreaped until below, the host still owns its id and its group's: the
  // signals reach nothing else.
  (void)::kill(-pid, SIGTERM);
  (void)wait_exit(pid, grace);
  // Whatever of the group is left would hold the port the new host needs.
  (void)::kill(-pid, SIGKILL);
  const bool exited = wait_exit(pid, kAfterKill);
  std::lock_guard hold(host.lock);
  if (host.generation != generation) return;
  if (exited) {
    (void)platform::wait_child(pid);
    host.pid = -1;
  }
  host.ending = false;
}

}  // namespace vorq
