/*
 * Finds the XDG autostart entry for an identifier, quotes arguments for its Exec key, and writes,
 * removes or tests that entry. write_autostart_entry quotes the executable and each argument,
 * writes the whole file to a ".tmp" beside the entry, then renames it over the entry, so the entry
 * is replaced in one step.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/small_file.h"

namespace vorq::platform {

std::filesystem::path autostart_entry_path(const std::string& identifier) {
  std::filesystem::path base;
  // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME/.config is used, and
  // with no HOME a relative ".config" under the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".config";
  }
  return base / "autostart" / (identifier + ".desktop");
}

std::string desktop_exec_quote(const std::string& arg) {
  // The desktop-entry rules: quote, and escape ", `, $ and \ inside quotes.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // '%' is doubled so the launcher does not read it as a field code: 50% becomes "50%%".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Status write_autostart_entry(const std::filesystem::path& entry, const std::string& name,
                             const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail("The start-up entry could not be written (" + ec.message() + ").");
  std::string exec = desktop_exec_quote(executable.string());
  for (const auto& a : args) {
    exec += ' ';
    exec += desktop_exec_quote(a);
  }
  std::filesystem::path tmp = entry;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec
        << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Checked after all the writes; the stream closes at the end of the block, before the rename.
    if (!out) return fail("The start-up entry could not be written.");
  }
  std::filesystem::rename(tmp, entry, ec);
  if (ec) return fail("The start-up entry could not be written (" + ec.message() + ").");
  return {};
}

Status remove_autostart_entry(const std::filesystem::path& entry) {
  std::error_code ec;
  // Removing an entry that does not exist gives no error, so it succeeds.
  std::filesystem::remove(entry, ec);
  if (ec) return fail("The start-up entry could not be removed (" + ec.message() + ").");
  return {};
}

bool autostart_entry_exists(const std::filesystem::path& entry) { return is_file(entry); }

}  // namespace vorq::platform
