// What the boot learns from the update check it runs in hosted mode before it
// opens the window: the contract between the boot and the updates feature.
#pragma once

#include <string>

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

}  // namespace vorq
