// The in-app browser's DevTools port and the file that publishes it to other
// programs on this machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorq {

// A loopback port that was free a moment ago: bound on 127.0.0.1 port 0, read
// and closed again. Nothing when no listener could be bound or read. Blocking
// only for the system calls.
std::optional<std::uint16_t> free_loopback_port();

// Writes {"pid":<pid>,"port":<port>} (compact, pid first) to `file`, creating
// its folders; replaced each time. Failures are ignored.
void write_web_port_file(const std::filesystem::path& file, long pid, std::uint16_t port);

// Failures (a file already gone included) are ignored.
void delete_web_port_file(const std::filesystem::path& file);

}  // namespace vorq
