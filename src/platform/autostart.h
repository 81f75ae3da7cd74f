// The start-up entry: an XDG autostart file that launches the program with
// the given arguments when the user logs in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vorq::platform {

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default ~/.config).
std::filesystem::path autostart_entry_path(const std::string& identifier);

Status write_autostart_entry(const std::filesystem::path& entry, const std::string& name,
                             const std::filesystem::path& executable, const std::vector<std::string>& args);
Status remove_autostart_entry(const std::filesystem::path& entry);
bool autostart_entry_exists(const std::filesystem::path& entry);

// Quotes one argument for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace vorq::platform
