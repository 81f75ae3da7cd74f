#include "core/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/diagnostics.h"

namespace vorq {

std::atomic<bool> hosted_mode{false};
std::atomic<bool> boot_running{false};
std::atomic<bool> boot_failed{false};

bool started_hidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

void fatal(std::string_view message) {
  // An error output that nobody reads must not turn the end into a hang.
  platform::write_diagnostic_line(message);
  std::_Exit(1);
}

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
