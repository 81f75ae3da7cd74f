#include "app/session_end.h"

#include <csignal>

namespace vorq {

int exit_code_for_signal(int signal) { return signal == SIGINT ? 130 : 0; }

void end_on_signal(App& app, int signal) {
  platform::Platform& p = app.platform;
  // The code first: closing the last window ends the loop by itself.
  p.quit(exit_code_for_signal(signal));
  for (const std::string& label : p.window_labels()) (void)p.close(label);
}

}  // namespace vorq
