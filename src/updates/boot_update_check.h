// The update check the boot runs in hosted mode before it opens the window.
#pragma once

#include <string>

#include "platform/updater.h"
#include "shell/app.h"

namespace vorq {

struct BootUpdateResult {
  enum class Kind {
    no_update,  // nothing newer is offered
    installed,  // a newer version was installed: the program must end
    failed,     // `error` says why; the boot goes on
  };
  Kind kind = Kind::no_update;
  std::string error;
};

// Asks the feed with a time limit of 8 seconds per request; with an offer,
// shows it on the splash, then downloads, verifies and installs it. Blocks
// the calling (boot) thread; never the event-loop thread.
BootUpdateResult boot_update_check(App& app);
BootUpdateResult boot_update_check_with(App& app, const platform::UpdaterService& updater);

}  // namespace vorq
