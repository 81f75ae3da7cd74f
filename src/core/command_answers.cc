#include "core/command_answers.h"

#include "platform/loop_call.h"

namespace vorq {

platform::Result<std::string> main_window_or_error(App& app) {
  auto& p = app.platform;
  auto exists = platform::call_on_loop(p, [&p] { return p.window_exists("main"); }, kWindowLimit);
  if (!exists || !*exists) return platform::fail(std::string(kMainClosed));
  return std::string("main");
}

}  // namespace vorq
