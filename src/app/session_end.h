// Ending the program when it is asked to from outside (logout, Ctrl+C, a
// closed terminal).
#pragma once

#include "core/app.h"

namespace vorq {

// The exit code for an ending asked for by `signal`: 0 for SIGTERM and SIGHUP,
// an ordinary way to end a desktop program; 130 for SIGINT, as shells expect.
int exit_code_for_signal(int signal);

// Quits the event loop in order with exit_code_for_signal: every window is
// closed first, so pages and web processes go before the program does. An
// open dialog does not hold the quit up: the quit answers it as cancelled (a
// download's Save As then cancels the download). The shell log keeps nothing
// buffered, so nothing of it is lost. Event-loop thread only.
void end_on_signal(App& app, int signal);

}  // namespace vorq
