/*
 * Builds a fresh splash record from the given mode, title and step count: step 1, progress 0.04,
 * running, no error.
 */
#include "shell/splash_state.h"

namespace vorq {

nlohmann::json initial_splash_state(const std::string& mode, const std::string& title, std::uint32_t steps) {
  return {{"mode", mode},     {"title", title},   {"step", 1},       {"steps", steps},
          {"label", ""},      {"detail", ""},     {"progress", 0.04}, {"running", true},
          {"error", nullptr}, {"done", false}};
}

}  // namespace vorq
