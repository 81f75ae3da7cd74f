/*
 * Defines the three process-wide flags and the accessors of the registered states. Each accessor
 * ends the process through the platform's fatal handler when its state is reached before
 * registration.
 */
#include "core/app.h"

#include <algorithm>

#include "platform/diagnostics.h"

namespace vorq {

std::atomic<bool> hosted_mode{false};
std::atomic<bool> boot_running{false};
std::atomic<bool> boot_failed{false};

bool started_hidden(const std::vector<std::string>& args) {
  // Only an exact match counts, so "--hidden=1" or "-hidden" does not start the program hidden.
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

// The platform layer's, so that its own threads end the same way.
void fatal(std::string_view message) { platform::fatal(message); }

Shell& shell_state(App& app) {
  if (!app.shell) fatal("the Shell state was used before it was registered");
  return *app.shell;
}

Companion& companion_state(App& app) {
  if (!app.companion) fatal("the Companion state was used before it was registered");
  return *app.companion;
}

Web& web_state(App& app) {
  if (!app.web) fatal("the Web state was used before it was registered");
  return *app.web;
}

}  // namespace vorq
