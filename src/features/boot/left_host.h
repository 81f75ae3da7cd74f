// A desktop host whose boot has ended while it runs on: it closed its output
// (it stopped reporting) or outlived a boot that succeeded. It is watched and
// reaped once it exits; until then its id, and that of the group it leads,
// stay its own, so a later boot can end its whole group safely before it
// starts a new host beside it.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace vorq {

// Keeps watch on `pid`, a child of this process leading its own group, in
// place of the host kept before (which keeps its own watch). A thread that
// cannot be started leaves the host to end_left_host or to this process's end.
void keep_left_host(pid_t pid);

// Ends the host kept last, if it still runs, and its group: SIGTERM to the
// group, SIGKILL to it after `grace` (at once once the host has exited, for
// what it left in its group), then reaps the host. Gives up on a host that
// does not die within a few seconds of SIGKILL; its watch then reaps it.
// Blocks the calling thread.
void end_left_host(std::chrono::milliseconds grace);

}  // namespace vorq
