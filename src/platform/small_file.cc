#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vorq::platform {

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Without blocking: opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // Only a regular file of a sane size is read: a folder, a device such as
  // /dev/zero or a huge file would fail, never end or take minutes.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string bytes;
    char piece[65536];
    bool failed = false;
    // Read to the end, not to the size seen: a file that grew past the limit
    // while it was read counts as too large.
    while (bytes.size() <= limit) {
      ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      bytes.append(piece, static_cast<std::size_t>(n));
    }
    if (!failed && bytes.size() <= limit) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace vorq::platform
