// Bringing the companion onto the desktop once the main window is up.
#pragma once

#include "core/app.h"

namespace vorq {

// Reads the companion's settings and, unless they say hidden, brings the
// companion up on the event-loop thread. Any thread; never fails to its
// caller. Without a main window by then (closed before the companion came),
// none comes: the program ends with its last window rather than runs on with
// the companion alone.
void show_companion_after_boot(App& app);

// Unless the companion's settings say hidden, marks it as on its way to the
// desktop, before the main window appears. Any thread.
void expect_companion_after_boot(App& app);

}  // namespace vorq
