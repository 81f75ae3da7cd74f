// Reading a small file the program only reads back (the install file beside
// the executable, state files in the project folder), and asking whether a
// file is there, whatever the path turns out to be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vorq::platform {

// Plenty for any file of this kind.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// The whole content of `path` when it is a regular file (links followed) of
// at most `limit` bytes that reads without error; otherwise nothing. A FIFO,
// a folder, a device or a larger file counts as unreadable and is never
// waited on or read to its end. Blocks only for the file's own reads; any
// thread; never throws.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path,
                                                   std::size_t limit = kSmallFileLimit);

// True when `path` is a regular file, links followed. A folder, a missing
// path or one that cannot be examined counts as absent. Never throws.
bool is_file(const std::filesystem::path& path);

}  // namespace vorq::platform
