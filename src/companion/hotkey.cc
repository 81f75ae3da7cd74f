/*
 * Holds the Ctrl+Alt+Z hot key on its own thread. Each press posts the companion toggle to the
 * event-loop thread, and failures are printed to the error output rather than ending the program.
 */
#include "companion/hotkey.h"

#include <pthread.h>

#include <cstdio>

#include "companion/companion_window.h"

namespace vorq {

void run_companion_hotkey(App& app) {
  pthread_setname_np(pthread_self(), "companion-key");
  try {
    // The key callback runs on the hot-key thread, so the toggle is posted to the event loop
    // instead of being run here.
    platform::Status held = app.platform.run_hot_key(platform::HotKey{'Z', true, true}, [&app] {
      app.platform.post([&app] { toggle_companion_on_main_thread(app); });
    });
    // Failing to register the key is printed only; the thread then ends.
    if (!held) std::fprintf(stderr, "desktop companion: Ctrl+Alt+Z is taken by another program (%s)\n", held.error().c_str());
  } catch (...) {
    // The program goes on without the hot key.
  }
}

// Runs on the event-loop thread; a failed toggle is printed to stderr and otherwise ignored.
void toggle_companion_on_main_thread(App& app) {
  auto toggled = toggle_companion(app);
  if (!toggled) std::fprintf(stderr, "desktop companion: %s\n", toggled.error().c_str());
}

}  // namespace vorq
