// A program on this machine that uses the in-app browser's DevTools port as a
// debugger does: it speaks the web engine's remote inspector protocol over
// TCP. Each message is the length of its body (4 bytes, most significant
// first), a byte of flags (1: the parameters are little-endian), then the body:
// the message name ending in a zero byte, then its parameters as a serialized
// GVariant of the type the name calls for.
//
//   inspector_client HOST:PORT
//
// It introduces itself as an inspector client at once, then turns what the
// server sends into JSON lines on its standard output:
//   {"ready": true}                                   the server took the client
//   {"connection", "targets": [{"connection", "id", "type", "name", "url"}...]}
//   {"connection", "target", "message"}               a protocol message from a page
//   {"closed": true}                                  the server ended the connection
// and what arrives on its standard input, one JSON object a line, into messages:
//   {"setup": [connection, target]}                   inspect that target
//   {"send": [connection, target], "message": text}   a protocol message to its page
//   {"close": [connection, target]}                   stop inspecting it
// It ends when its standard input or the connection closes.
#include <arpa/inet.h>
#include <glib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr char kLittleEndian = 1;
constexpr size_t kHeader = 5;  // body length and flags

int connect_to(const std::string& where) {
  auto colon = where.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = where.substr(0, colon);
  std::string port = where.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Takes ownership of a floating `parameters` (may be null).
bool send_message(int fd, const char* name, GVariant* parameters) {
  if (parameters) g_variant_ref_sink(parameters);
  size_t parameters_size = parameters ? g_variant_get_size(parameters) : 0;
  uint32_t body_size = htonl(static_cast<uint32_t>(std::strlen(name) + 1 + parameters_size));
  std::string out(sizeof body_size, '\0');
  std::memcpy(out.data(), &body_size, sizeof body_size);
  out += G_BYTE_ORDER == G_LITTLE_ENDIAN ? kLittleEndian : '\0';
  out.append(name, std::strlen(name) + 1);
  if (parameters) {
    out.append(static_cast<const char*>(g_variant_get_data(parameters)), parameters_size);
    g_variant_unref(parameters);
  }
  return write_all(fd, out.data(), out.size());
}

void say(const json& line) {
  std::cout << line.dump() << std::endl;
}

GVariant* parameters_of(const std::string& type, const char* data, size_t size, bool little_endian) {
  // GVariant wants its data aligned; a copy in GBytes is.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
  g_bytes_unref(bytes);
  if (little_endian != (G_BYTE_ORDER == G_LITTLE_ENDIAN)) {
    GVariant* swapped = g_variant_ref_sink(g_variant_byteswap(v));
    g_variant_unref(v);
    v = swapped;
  }
  return v;
}

void received(const std::string& name, const char* data, size_t size, bool little_endian) {
  if (name == "DidSetupInspectorClient") {
    say({{"ready", true}});
  } else if (name == "SetTargetList") {
    GVariant* p = parameters_of("(ta(tsssb))", data, size, little_endian);
    guint64 connection = 0;
    GVariantIter* list = nullptr;
    g_variant_get(p, "(ta(tsssb))", &connection, &list);
    json targets = json::array();
    guint64 id = 0;
    const char* type = nullptr;
    const char* title = nullptr;
    const char* url = nullptr;
    gboolean attached = FALSE;
    while (g_variant_iter_loop(list, "(t&s&s&sb)", &id, &type, &title, &url, &attached)) {
      targets.push_back({{"connection", connection}, {"id", id}, {"type", type}, {"name", title}, {"url", url}});
    }
    g_variant_iter_free(list);
    g_variant_unref(p);
    say({{"connection", connection}, {"targets", targets}});
  } else if (name == "SendMessageToFrontend") {
    GVariant* p = parameters_of("(tts)", data, size, little_endian);
    guint64 connection = 0;
    guint64 target = 0;
    const char* message = nullptr;
    g_variant_get(p, "(tt&s)", &connection, &target, &message);
    say({{"connection", connection}, {"target", target}, {"message", message}});
    g_variant_unref(p);
  }
}

bool command(int fd, const json& line) {
  auto pair = [&](const char* key) {
    const json& p = line.at(key);
    return std::pair<guint64, guint64>{p.at(0).get<guint64>(), p.at(1).get<guint64>()};
  };
  if (line.contains("setup")) {
    auto [connection, target] = pair("setup");
    return send_message(fd, "Setup", g_variant_new("(tt)", connection, target));
  }
  if (line.contains("send")) {
    auto [connection, target] = pair("send");
    std::string message = line.at("message").get<std::string>();
    return send_message(fd, "SendMessageToBackend", g_variant_new("(tts)", connection, target, message.c_str()));
  }
  if (line.contains("close")) {
    auto [connection, target] = pair("close");
    return send_message(fd, "FrontendDidClose", g_variant_new("(tt)", connection, target));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: inspector_client HOST:PORT\n");
    return 2;
  }
  int fd = connect_to(argv[1]);
  if (fd < 0) {
    say({{"closed", true}, {"error", "no connection"}});
    return 1;
  }
  // An empty hash of the protocol's commands: the server then sends its own.
  if (!send_message(fd, "SetupInspectorClient", g_variant_new_bytestring(""))) return 1;

  std::string in;
  std::string from_server;
  pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (true) {
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents) {
      char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      from_server.append(buffer, static_cast<size_t>(n));
      while (from_server.size() >= kHeader) {
        uint32_t length = 0;
        std::memcpy(&length, from_server.data(), sizeof length);
        size_t body_size = ntohl(length);
        if (from_server.size() - kHeader < body_size) break;
        bool little_endian = from_server[sizeof length] & kLittleEndian;
        const char* body = from_server.data() + kHeader;
        size_t name_size = strnlen(body, body_size);
        if (name_size < body_size) {
          received(std::string(body, name_size), body + name_size + 1, body_size - name_size - 1, little_endian);
        }
        from_server.erase(0, kHeader + body_size);
      }
    }
    if (watched[1].revents) {
      char buffer[65536];
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
      for (auto end = in.find('\n'); end != std::string::npos; end = in.find('\n')) {
        std::string line = in.substr(0, end);
        in.erase(0, end + 1);
        if (line.empty()) continue;
        if (!command(fd, json::parse(line, nullptr, false))) {
          say({{"closed", true}});
          return 1;
        }
      }
    }
  }
  say({{"closed", true}});
  close(fd);
  return 0;
}
