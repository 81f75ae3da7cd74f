/*
 * build_tray returns a default Status without touching the app.
 */
#include "shell/tray.h"

namespace vorq {

platform::Status build_tray(App&) { return {}; }

}  // namespace vorq
