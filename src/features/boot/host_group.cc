#include "features/boot/host_group.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "platform/threads.h"

namespace vorq {

struct KeptHost {
  pid_t pid = -1;
  bool read = true;                // the boot that started it still reads its output
  bool ending = false;             // end_kept_host is ending its group
  bool reaped = false;
  bool ends_with_program = false;  // its group is registered with end_group_with_program
};

namespace {

using namespace std::chrono_literals;

constexpr auto kLook = 20ms;
constexpr auto kLongestLook = 1s;
constexpr auto kAfterKill = 5s;

// Only whoever holds the lock reaps a kept host, so a host not marked reaped
// still owns its id and its group's.
struct Keeper {
  std::mutex lock;
  std::shared_ptr<KeptHost> last;  // the host end_kept_host ends
};
Keeper& keeper() {
  static auto* keeper = new Keeper;  // watches may outlive exit's clean-up
  return *keeper;
}

// Under the lock.
void reap(Keeper& keeper, KeptHost& host) {
  // Released first: end_program_groups must never reach an id set free.
  if (host.ends_with_program) platform::release_group(host.pid);
  (void)platform::wait_child(host.pid);
  host.reaped = true;
  if (keeper.last.get() == &host) keeper.last.reset();
}

enum class Settled { reaped, kept, beyond_sight };

// Under the lock. Reaps a host that has exited once its boot no longer reads
// its output, nobody is ending it and nothing else of its group runs; a host
// that exited leaving its group running has the group end with the program.
// beyond_sight: /proc cannot tell whether the group runs, and looking again
// would not tell either.
Settled settle(Keeper& keeper, KeptHost& host) {
  if (host.reaped) return Settled::reaped;
  if (host.ending || !platform::child_exited(host.pid)) return Settled::kept;
  const std::optional<bool> others = platform::group_has_other_process(host.pid);
  if (others == false) {
    if (host.read) return Settled::kept;
    reap(keeper, host);
    return Settled::reaped;
  }
  if (!host.ends_with_program) {
    platform::end_group_with_program(host.pid);
    host.ends_with_program = true;
  }
  return others.has_value() ? Settled::kept : Settled::beyond_sight;
}

// Whether the host has exited and nothing else of its group runs; where /proc
// cannot tell, whether the host has exited.
bool group_ended(pid_t pid) {
  return platform::child_exited(pid) && platform::group_has_other_process(pid) != true;
}

bool wait_group_ended(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!group_ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kLook);
  }
  return true;
}

}  // namespace

std::shared_ptr<KeptHost> keep_host(pid_t pid) {
  auto host = std::make_shared<KeptHost>();
  host->pid = pid;
  {
    std::lock_guard hold(keeper().lock);
    keeper().last = host;
  }
  // A watch that cannot be started leaves the host to end_kept_host, to
  // let_go_of_host or to this process's end.
  (void)platform::try_start_thread("the keeper of a desktop host", [host] {
    (void)platform::wait_child_exited(host->pid);
    // What the host left in its group mostly ends with it or soon after; a
    // group that runs on is looked at less and less often.
    auto look = kLook;
    while (true) {
      {
        std::lock_guard hold(keeper().lock);
        if (settle(keeper(), *host) != Settled::kept) return;
      }
      std::this_thread::sleep_for(look);
      look = std::min<std::chrono::milliseconds>(look * 2, kLongestLook);
    }
  });
  return host;
}

void let_go_of_host(const std::shared_ptr<KeptHost>& host) {
  std::lock_guard hold(keeper().lock);
  host->read = false;
  (void)settle(keeper(), *host);
}

void end_kept_host(std::chrono::milliseconds grace) {
  Keeper& keeper = vorq::keeper();
  std::shared_ptr<KeptHost> host;
  {
    std::lock_guard hold(keeper.lock);
    host = keeper.last;
    if (!host || host->reaped || host->ending) return;
    host->ending = true;
    // A program that ends within the grace must not leave behind a group
    // that ignores SIGTERM.
    if (!host->ends_with_program) {
      platform::end_group_with_program(host->pid);
      host->ends_with_program = true;
    }
  }
  // Unreaped until below, the host still owns its id and its group's: the
  // signals reach nothing else, whether the host has exited or not.
  (void)::kill(-host->pid, SIGTERM);
  if (!wait_group_ended(host->pid, grace)) {
    // Whatever of the group is left would hold the port the new host needs.
    (void)::kill(-host->pid, SIGKILL);
    (void)wait_group_ended(host->pid, kAfterKill);
  }
  std::lock_guard hold(keeper.lock);
  host->ending = false;
  if (group_ended(host->pid)) {
    reap(keeper, *host);
  } else {
    (void)settle(keeper, *host);
  }
}

}  // namespace vorq
