/*
 * Holds the global hot key on its own named thread and turns each press into a toggle on the
 * event-loop thread. The key callback only posts the task, so the thread blocks on no window work.
 * Failures of both the key and the toggle become diagnostic lines.
 */
#include "features/companion/hotkey.h"

#include <pthread.h>

#include "features/companion/companion_window.h"
#include "platform/diagnostics.h"
#include "platform/loop_tasks.h"

namespace vorq {

void run_companion_hotkey(App& app) {
  pthread_setname_np(pthread_self(), "companion-key");
  try {
    // HotKey{'Z', true, true} is the Ctrl+Alt+Z that the message below names.
    platform::Status held = app.platform.run_hot_key(platform::HotKey{'Z', true, true}, [&app] {
      app.platform.post([&app] { toggle_companion_on_main_thread(app); });
    });
    if (!held) platform::write_diagnostic_line("desktop companion: Ctrl+Alt+Z is taken by another program (" + held.error() + ")");
  } catch (...) {
    // The program goes on without the hot key, and the log says why.
    platform::log_caught_failure("the companion hot-key thread");
  }
}

void toggle_companion_on_main_thread(App& app) {
  auto toggled = toggle_companion(app);
  if (!toggled) platform::write_diagnostic_line("desktop companion: " + toggled.error());
}

}  // namespace vorq
