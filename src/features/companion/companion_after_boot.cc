/*
 * Reads the companion settings at two moments: expect marks the companion wanted before the main
 * window appears, and show posts a task that shows it, or clears wanted when no main window exists
 * by then.
 */
#include "features/companion/companion_after_boot.h"

#include "features/companion/companion_settings.h"
#include "features/companion/companion_window.h"

namespace vorq {

void show_companion_after_boot(App& app) {
  if (companion_settings_hidden(read_companion_settings(app))) return;
  app.platform.post([&app] {
    if (!app.platform.window_exists("main")) {
      companion_state(app).wanted = false;
      return;
    }
    show_companion_on_main_thread(app);
  });
}

void expect_companion_after_boot(App& app) {
  if (!companion_settings_hidden(read_companion_settings(app))) companion_state(app).wanted = true;
}

}  // namespace vorq
