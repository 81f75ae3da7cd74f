// The program as it ships: the configured update key and deadlines, and no
// inspector for its own windows.
#include "app/build_profile.h"

namespace vorq {

const BuildProfile& build_profile() {
  static const BuildProfile profile{};
  return profile;
}

}  // namespace vorq
