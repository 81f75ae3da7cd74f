// The shell's own diagnostic log, `logs/desktop-shell.log` in the project
// folder, with one earlier generation `desktop-shell.log.1`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorq {

// Appends one line "HH:MM:SS text" (local time). Carriage returns are removed,
// the text is cut to its first 2000 characters and line feeds become spaces,
// so every call writes exactly one line. A file above 1,000,000 bytes is moved
// to `desktop-shell.log.1` first. Any thread; keeps nothing open; every
// failure is silent.
void append_shell_log(const std::filesystem::path& project_dir, std::string_view text);

// The text as append_shell_log writes it, without the time.
std::string normalize_shell_log_text(std::string_view text);

}  // namespace vorq
