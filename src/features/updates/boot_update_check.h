// The update check the boot runs in hosted mode before it opens the window.
#pragma once

#include "core/app.h"
#include "core/boot_update.h"
#include "platform/updater.h"

namespace vorq {

// Asks the feed with a time limit of 8 seconds per request; with an offer,
// shows it on the splash, then downloads, verifies and installs it, and
// restarts the program as the new version (Platform::restart, which ends this
// process with exit code 0). Blocks the calling (boot) thread; never the
// event-loop thread.
BootUpdateResult boot_update_check(App& app);
BootUpdateResult boot_update_check_with(App& app, const platform::UpdaterService& updater);

}  // namespace vorq
