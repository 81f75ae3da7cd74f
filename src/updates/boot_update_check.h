// The update check the boot runs in hosted mode before it opens the window.
#pragma once

#include <string>

#include "shell/app.h"

namespace vorq {

struct BootUpdateResult {
  enum class Kind {
    no_update,  // nothing newer, or nothing to do
    installed,  // a newer version was installed: the program must end
    failed,     // `error` says why; the boot goes on
  };
  Kind kind = Kind::no_update;
  std::string error;
};

// Blocks the calling (boot) thread; may report its own progress to the
// splash. Until the update service lands it always answers "no update".
BootUpdateResult boot_update_check(App& app);

}  // namespace vorq
