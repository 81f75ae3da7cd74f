#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorq::platform {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The socket's folder can be reachable by other users (a shared temporary
// folder): only a process of this same user may hand a start over, or take
// one and so end this start.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::getuid();
}

// Reads until the peer closes its side or `limit_ms` passes.
std::optional<std::string> read_until_eof(int fd, int limit_ms) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, limit_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

}  // namespace

std::filesystem::path single_instance_socket_path(const std::string& identifier) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    return std::filesystem::path(run) / (identifier + ".instance");
  }
  // A TMPDIR that names no folder would make the library throw here.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::filesystem::path dir = tmp / (identifier + "-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir / "instance";
}

bool hand_over_to_running_instance(const std::filesystem::path& socket, const SecondStart& start) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool handed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_same_user(fd)) {
    json msg = {{"args", start.args}, {"cwd", start.cwd}};
    if (write_all(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace))) {
      ::shutdown(fd, SHUT_WR);
      // The running instance answers "ok" once it has the message; a socket
      // left by a hung process gives no answer and we start on our own.
      auto answer = read_until_eof(fd, 5000);
      handed = answer && *answer == "ok";
    }
  }
  ::close(fd);
  return handed;
}

Result<std::unique_ptr<SingleInstanceServer>> SingleInstanceServer::listen(const std::filesystem::path& socket,
                                                                           std::function<void(SecondStart)> on_start) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return fail("the instance socket path is too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("instance socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      int e = errno;
      ::close(fd);
      return fail(std::string("instance socket: ") + std::strerror(e));
    }
    // Nobody answered on it (the caller tried first), so it is left over
    // from an instance that ended without removing it.
    ::unlink(socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      return fail(std::string("instance socket: ") + std::strerror(e));
    }
  }
  if (::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::string("instance socket: ") + std::strerror(e));
  }
  std::unique_ptr<SingleInstanceServer> server(new SingleInstanceServer());
  server->fd_ = fd;
  server->path_ = socket;
  server->on_start_ = std::move(on_start);
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return fail("instance socket: no wake pipe");
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

void SingleInstanceServer::serve() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory, the waiting connection keeps the socket
      // readable: pause instead of spinning until some are free.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 100);
      continue;
    }
    if (!peer_is_same_user(c)) {
      ::close(c);
      continue;
    }
    auto text = read_until_eof(c, 5000);
    if (text) {
      auto msg = json::parse(*text, nullptr, false);
      SecondStart start;
      if (msg.is_object()) {
        if (auto a = msg.find("args"); a != msg.end() && a->is_array())
          for (const auto& v : *a)
            if (v.is_string()) start.args.push_back(v.get<std::string>());
        if (auto d = msg.find("cwd"); d != msg.end() && d->is_string()) start.cwd = d->get<std::string>();
      }
      write_all(c, "ok");
      on_start_(std::move(start));
    }
    ::close(c);
  }
}

SingleInstanceServer::~SingleInstanceServer() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

}  // namespace vorq::platform
