// The tray icon and its menu.
#pragma once

#include "platform/platform.h"
#include "shell/app.h"

namespace vorq {

// Builds the tray icon with the menu of the current mode; a failure is the
// description the failing step gave.
platform::Status build_tray(App& app);

}  // namespace vorq
