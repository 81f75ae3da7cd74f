#include "features/updates/boot_update_check.h"

namespace vorq {

BootUpdateResult boot_update_check(App&) { return {}; }

}  // namespace vorq
