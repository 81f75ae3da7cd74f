#include "core/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vorq {

std::atomic<bool> hosted_mode{false};
std::atomic<bool> boot_running{false};
std::atomic<bool> boot_failed{false};

bool started_hidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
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
