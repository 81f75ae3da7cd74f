// The desktop host and its process group, kept from the host's start until
// nothing of the group runs. The host leads the group and is reaped only once
// it has exited and no other process of its group runs, or once a boot has
// ended the group: until then neither its id nor the group's can pass to
// another process, so a signal to the group reaches the host's own processes
// and nothing else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>

namespace vorq {

struct KeptHost;

// Keeps `pid`, a desktop host just started (a child of this process leading
// a session of its own), while the boot that started it reads its output.
// It becomes the host end_kept_host ends; the one kept before stays in its
// own keeping until it is reaped.
std::shared_ptr<KeptHost> keep_host(pid_t pid);

// The boot no longer reads the host's output. From now on the host is reaped
// once it has exited and no other process of its group runs. A host that
// exited leaving processes in its group stays kept, and its group ends with
// the program (end_program_groups) unless a boot ends it first.
void let_go_of_host(const std::shared_ptr<KeptHost>& host);

// Ends the host kept last, unless it has been reaped, with its whole group:
// SIGTERM to the group, SIGKILL to what is left of it after `grace`, then
// reaps the host. Gives up on a group that outlives SIGKILL by a few seconds,
// leaving the host to its keeping. A group being ended also ends with the
// program, should the program end first. Blocks the calling thread.
void end_kept_host(std::chrono::milliseconds grace);

}  // namespace vorq
