#include "features/companion/companion_after_boot.h"

namespace vorq {

void show_companion_after_boot(App&) {}

}  // namespace vorq
