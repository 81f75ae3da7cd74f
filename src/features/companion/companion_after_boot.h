// Bringing the companion onto the desktop once the main window is up.
#pragma once

#include "core/app.h"

namespace vorq {

// Reads the companion's settings and, unless they say hidden, brings the
// companion up on the event-loop thread. Any thread; never fails to its
// caller.
void show_companion_after_boot(App& app);

}  // namespace vorq
