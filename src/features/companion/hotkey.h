// The companion's global hot key Ctrl+Alt+Z.
#pragma once

#include "core/app.h"

namespace vorq {

// Thread body, started once by the set-up in both modes: holds the hot key
// and posts toggle_companion_on_main_thread for each press. When another
// program holds the key it says so once on the error output and ends; the
// tray and the commands still work. Never throws.
void run_companion_hotkey(App& app);

// Event-loop task: toggle_companion, a failure as "desktop companion: ..."
// on the error output.
void toggle_companion_on_main_thread(App& app);

}  // namespace vorq
