// The program's entry once the language runtime has started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/build_profile.h"
#include "platform/platform.h"

namespace vorq {

// Builds the application context on its own 8 MiB thread; a thread that
// cannot start ("unable to create thread with 8MiB stack") or a failed build
// is fatal.
AppContext build_context_on_large_stack();

// Registers the services and hooks, builds the application with the
// profile's context and runs the event loop; ends the process with the
// loop's exit code and never returns.
[[noreturn]] void app_main(std::vector<std::string> args, std::unique_ptr<platform::Platform> platform,
                           const BuildProfile& profile);

}  // namespace vorq
