/*
 * Reads and rewrites the companion's JSON settings file under the project directory. Reads go
 * through a size-limited regular-file read and a limited JSON parse, with every failure turned
 * into null; updates read the current object, merge the changed keys and write the whole text
 * through replace_file. replace_file writes a uniquely named temporary file beside the target and
 * renames it over the path, removing the temporary on failure. The readers for hidden and the
 * saved position accept only the exact JSON types they need.
 */
#include "features/companion/companion_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "platform/json_read.h"
#include "platform/small_file.h"

namespace vorq {
namespace {

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // write may write less than asked, so the loop continues from where it stopped; EINTR is
  // retried, and a write of zero bytes counts as failure so the loop cannot spin.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes beside the file and renames over it, so a reader never sees half a
// file and a link planted at the path is replaced rather than followed.
void replace_file(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // The process id and a per-process counter give a name such as
  // desktop-companion.json.tmp-1234-0, so threads and processes writing at once pick different
  // temporary names; O_EXCL makes open fail instead of reusing one that exists.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // O_NOFOLLOW makes open fail if the temporary name is a symbolic link.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = write_all(fd, text);
  // The close result counts too, since a write error can surface only at close.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  // A failed write or rename removes the temporary, and the old file stays as it was.
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) std::filesystem::remove(temp, ec);
}

}  // namespace

std::filesystem::path companion_settings_path(App& app) {
  return shell_state(app).project_dir / "logs" / "desktop-companion.json";
}

json read_companion_settings_file(const std::filesystem::path& path) {
  try {
    auto text = platform::read_small_regular_file(path, kCompanionSettingsLimit);
    // A missing, unreadable or too large file reads as null.
    if (!text) return nullptr;
    auto value = platform::parse_json_limited(*text);
    return value ? std::move(*value) : json(nullptr);
  } catch (...) {
    return nullptr;
  }
}

json read_companion_settings(App& app) { return read_companion_settings_file(companion_settings_path(app)); }

void update_companion_settings_file(const std::filesystem::path& path, const json& changes) {
  try {
    json settings = read_companion_settings_file(path);
    // A file holding null, an array or any other non-object is replaced by an empty object before
    // merging.
    if (!settings.is_object()) settings = json::object();
    // The merge is shallow: a nested value in changes replaces the stored value of that key whole.
    for (const auto& [key, value] : changes.items()) settings[key] = value;
    std::error_code ec;
    // A failure to create the folders is ignored here; open in replace_file then fails and nothing
    // is written.
    std::filesystem::create_directories(path.parent_path(), ec);
    replace_file(path, settings.dump());
  } catch (...) {
    // Failures to store the companion's state are ignored.
  }
}

void update_companion_settings(App& app, const json& changes) {
  update_companion_settings_file(companion_settings_path(app), changes);
}

void write_companion_position(App& app, std::int32_t x, std::int32_t y) {
  update_companion_settings(app, json{{"x", x}, {"y", y}});
}

bool companion_settings_hidden(const json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("hidden");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::pair<std::int32_t, std::int32_t>> saved_companion_position(const json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto coordinate = [&settings](const char* key) -> std::optional<std::int32_t> {
    auto it = settings.find(key);
    // A fraction such as 10.5 or a numeric string is refused.
    if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned integers above the signed 64-bit maximum are refused; smaller ones are read as
    // signed 64-bit.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    auto v = it->get<std::int64_t>();
    // Only the low 32 bits are kept, read as two's complement: 4294967306 (2^32 + 10) becomes 10,
    // and 2147483648 becomes -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
  };
  auto x = coordinate("x");
  auto y = coordinate("y");
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

}  // namespace vorq
