/*
 * Picks a loopback port for the browser's DevTools and records it, with the process id, in a JSON
 * file that is removed again when the browser goes. The port is free only at the moment of the
 * check, because the probe socket is closed before the browser binds it.
 */
#include "features/web/web_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vorq {

std::optional<std::uint16_t> free_loopback_port() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Numeric host and service mean no name lookup is done, and port 0 lets the system choose.
  if (getaddrinfo("127.0.0.1", "0", &hints, &found) != 0) return std::nullopt;
  std::optional<std::uint16_t> port;
  for (addrinfo* a = found; a && !port; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
      // A port read as 0 is dropped, so the loop goes on to the next address.
      if (port == 0) port.reset();
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return port;
}

void write_web_port_file(const std::filesystem::path& file, long pid, std::uint16_t port) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  nlohmann::ordered_json body;
  body["pid"] = pid;
  body["port"] = port;
  // trunc replaces any earlier content; if the open fails, nothing is written.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << body.dump();
}

void delete_web_port_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace vorq
