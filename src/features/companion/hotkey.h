// The companion's global hot key.
#pragma once

#include "core/app.h"

namespace vorq {

// Thread body: grabs the hot key and toggles the companion on each press.
void run_companion_hotkey(App& app);

}  // namespace vorq
