// The companion's state file `desktop-companion.json` in the project's logs
// folder: one JSON object whose `hidden`, `x` and `y` keys the shell keeps.
//
// Any thread. Reads never block (a FIFO or device is refused), are limited in
// size and depth, and never throw; writes replace the whole file and ignore
// their failures. There is no lock: the last writer wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace vorq {

// Files larger than this are not read (treated as not JSON).
inline constexpr std::uintmax_t kCompanionSettingsLimit = 64 * 1024;

std::filesystem::path companion_settings_path(App& app);

// The file's JSON value; null when it is missing, unreadable, not a regular
// file, too large or not JSON.
json read_companion_settings(App& app);
json read_companion_settings_file(const std::filesystem::path& path);

// Read-modify-write: the other keys of an object survive, anything else is
// replaced by an object; `changes`' keys are set. Creates the folders first.
void update_companion_settings(App& app, const json& changes);
void update_companion_settings_file(const std::filesystem::path& path, const json& changes);

void write_companion_position(App& app, std::int32_t x, std::int32_t y);

// True only when `hidden` is the JSON value true.
bool companion_settings_hidden(const json& settings);

// The saved position: both `x` and `y` JSON integers that fit a signed 64-bit
// integer, each narrowed to its low 32 bits.
std::optional<std::pair<std::int32_t, std::int32_t>> saved_companion_position(const json& settings);

}  // namespace vorq
