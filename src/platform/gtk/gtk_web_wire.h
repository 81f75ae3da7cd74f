// The line protocol between the shell and its in-app browser helper process:
// one compact JSON object per line over a private socket pair. Shared by the
// two ends (gtk_web_browser.cc, gtk_web_helper.cc).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_read.h"
#include "platform/platform.h"

namespace vorq::platform::gtk::wire {

// The helper mode of the program's own executable; its control socket is
// descriptor 3.
inline constexpr const char* kHelperFlag = "--in-app-browser-helper";
inline constexpr int kHelperFd = 3;
// No message comes near this; a peer that sends more is treated as broken.
inline constexpr std::size_t kMaxLine = 1 << 20;

// Writes one message; false when the peer is gone. Blocking.
inline bool send(int fd, const nlohmann::json& message) {
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Collects what arrives and hands out whole lines as parsed objects.
struct Reader {
  std::string buffer;

  // One read of what is there; false at the end of the stream or on error.
  bool read_some(int fd) {
    char chunk[16384];
    ssize_t n;
    do {
      n = ::read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return buffer.size() <= kMaxLine || buffer.find('\n') != std::string::npos;
  }

  // The next whole message; an unreadable line counts as an empty object.
  std::optional<nlohmann::json> next() {
    auto end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    auto parsed = parse_json_limited(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 1);
    if (!parsed || !parsed->is_object()) return nlohmann::json::object();
    return parsed;
  }
};

// A member of a message, or `fallback` when it is missing or of another type.
template <class T>
T get(const nlohmann::json& message, const char* key, T fallback) {
  auto it = message.find(key);
  if (it == message.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// The request of a helper's `popup` message, or nothing when the message
// cannot be read (no address, or no yes-or-no `sized`): such a message is
// refused, as the shell cannot tell what the page asked for.
inline std::optional<PopupRequest> popup_request(const nlohmann::json& message) {
  const std::string* url = string_at(message, "url");
  auto sized = message.find("sized");
  if (!url || sized == message.end() || !sized->is_boolean()) return std::nullopt;
  return PopupRequest{*url, sized->get<bool>()};
}

}  // namespace vorq::platform::gtk::wire
