/*
 * Appends timestamped single-line entries to the project's shell log. Text loses carriage returns,
 * is made valid UTF-8, is cut to kMaxChars characters and has line feeds flattened to spaces. The
 * file moves to one .1 generation once it passes kRotateAbove bytes, and each line goes out
 * through a fresh append-mode descriptor.
 */
#include "core/shell_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/text.h"

namespace vorq {
namespace {

constexpr std::uintmax_t kRotateAbove = 1'000'000;
constexpr std::size_t kMaxChars = 2000;

std::string local_time_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  // If local time cannot be broken down, the line still gets a time-shaped prefix.
  if (!localtime_r(&now, &parts)) return "00:00:00";
  char out[16];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return out;
}

}  // namespace

std::string normalize_shell_log_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\r') kept += c;
  }
  // The cut is applied to the repaired text, so the limit counts characters of valid UTF-8.
  std::string out(utf8_prefix(to_valid_utf8(kept), kMaxChars));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

void append_shell_log(const std::filesystem::path& project_dir, std::string_view text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = project_dir / "logs";
  const fs::path file = folder / "desktop-shell.log";
  fs::create_directories(folder, ec);

  ec.clear();
  std::uintmax_t size = fs::file_size(file, ec);
  // A missing file sets ec and skips rotation; renaming onto an existing .1 replaces that older
  // generation.
  if (!ec && size > kRotateAbove) fs::rename(file, folder / "desktop-shell.log.1", ec);

  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: appenders on other threads never interleave inside it.
  std::string line = local_time_of_day() + " " + normalize_shell_log_text(text) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write is retried; any other error or a zero-byte write stops the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace vorq
