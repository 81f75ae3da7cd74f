#include "features/companion/hotkey.h"

namespace vorq {

void run_companion_hotkey(App&) {}

}  // namespace vorq
