// The boot-progress record shown by the splash and flow windows.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vorq {

// A new record with the initial values (step 1, progress 0.04, running, no
// error, not done, no `dark`); touches nothing.
nlohmann::json initial_splash_state(const std::string& mode, const std::string& title, std::uint32_t steps);

}  // namespace vorq
