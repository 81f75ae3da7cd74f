#include "core/command_answers.h"

#include "platform/loop_call.h"

namespace vorq {

platform::Result<std::string> main_window_or_error(App& app) {
  auto& p = app.platform;
  auto exists = platform::call_on_loop(p, [&p] { return p.window_exists("main"); }, kWindowLimit);
  // A loop too busy to answer says nothing about the window: its own text,
  // so that a window that is open is never reported closed.
  if (!exists) return platform::fail(exists.error());
  if (!*exists) return platform::fail(std::string(kMainClosed));
  return std::string("main");
}

}  // namespace vorq
