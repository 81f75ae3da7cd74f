// The update check the boot runs in hosted mode before it opens the window.
#pragma once

#include "core/app.h"
#include "core/boot_update.h"

namespace vorq {

// Blocks the calling (boot) thread; may report its own progress to the
// splash. Until the update service lands it always answers "no update".
BootUpdateResult boot_update_check(App& app);

}  // namespace vorq
