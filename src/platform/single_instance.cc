#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/json_read.h"
#include "platform/private_folder.h"
#include "platform/threads.h"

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

// The socket's folder can be reachable by other users (a shared temporary
// folder): only a process of this same user may hand a start over, or take
// one and so end this start.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::getuid();
}

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool send_all_by(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side; nothing when `deadline` passes first.
std::optional<std::string> read_until_eof_by(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

enum class Connect { connected, nobody, busy };

// Connects without blocking past `deadline`. Nobody: no socket, or a socket no
// process listens on (left by an instance that ended without removing it).
Connect connect_by(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Connect::connected;
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return Connect::nobody;
    // A full backlog: someone listens but has not accepted yet.
    if ((errno == EAGAIN || errno == EINPROGRESS) && ms_left(deadline) > 0) {
      ::poll(nullptr, 0, std::min(50, ms_left(deadline)));
      continue;
    }
    return Connect::busy;
  }
}

// A message from a later start, or nothing when it is not one: anything but
// {"args": [strings], "cwd": string} is not a start.
std::optional<SecondStart> read_start(const std::string& text) {
  auto msg = parse_json_limited(text);
  if (!msg || !msg->is_object()) return std::nullopt;
  auto a = msg->find("args");
  auto d = msg->find("cwd");
  if (a == msg->end() || !a->is_array() || d == msg->end() || !d->is_string()) return std::nullopt;
  SecondStart start;
  for (const auto& v : *a) {
    if (!v.is_string()) return std::nullopt;
    start.args.push_back(v.get<std::string>());
  }
  start.cwd = d->get<std::string>();
  return start;
}

// Held while a start checks, replaces and binds the socket, so two starts at
// the same moment cannot each take the other's fresh socket for a stale one.
struct BindLock {
  int fd = -1;
  explicit BindLock(const std::filesystem::path& socket) {
    fd = ::open((socket.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~BindLock() {
    if (fd >= 0) ::close(fd);
  }
  BindLock(const BindLock&) = delete;
  BindLock& operator=(const BindLock&) = delete;
};

}  // namespace

Result<std::filesystem::path> single_instance_socket_path(const std::string& identifier) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    return std::filesystem::path(run) / (identifier + ".instance");
  }
  // A TMPDIR that names no folder would make the library throw here.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::filesystem::path dir = tmp / (identifier + "-" + std::to_string(::getuid()));
  if (auto ok = claim_private_folder(dir); !ok) return fail(ok.error());
  return dir / "instance";
}

HandOver hand_over_to_running_instance(const std::filesystem::path& socket, const SecondStart& start, int limit_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return HandOver::no_instance;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return HandOver::not_taken;
  HandOver result = HandOver::not_taken;
  Connect c = connect_by(fd, addr, deadline);
  if (c == Connect::nobody) {
    result = HandOver::no_instance;
  } else if (c == Connect::connected && peer_is_same_user(fd)) {
    json msg = {{"args", start.args}, {"cwd", start.cwd}};
    if (send_all_by(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace), deadline)) {
      ::shutdown(fd, SHUT_WR);
      // The running instance answers "ok" once it has the message.
      auto answer = read_until_eof_by(fd, deadline);
      if (answer && *answer == "ok") result = HandOver::handed;
    }
  }
  ::close(fd);
  return result;
}

Result<std::unique_ptr<SingleInstanceServer>> SingleInstanceServer::listen(const std::filesystem::path& socket,
                                                                           std::function<void(SecondStart)> on_start,
                                                                           int connection_limit_ms) {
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
    // Replaced only when no process listens on it: a live owner that is slow
    // to answer must stay reachable, and this start must not run beside it.
    BindLock held(socket);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Connect c = probe < 0 ? Connect::busy
                          : connect_by(probe, addr, Clock::now() + std::chrono::milliseconds(connection_limit_ms));
    if (probe >= 0) ::close(probe);
    if (c != Connect::nobody) {
      ::close(fd);
      return fail("another instance is running on " + socket.string() + " and did not take this start");
    }
    ::unlink(socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      int e = errno;
      ::close(fd);
      return fail(std::string("instance socket: ") + std::strerror(e));
    }
  } else if (::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::string("instance socket: ") + std::strerror(e));
  }
  std::unique_ptr<SingleInstanceServer> server(new SingleInstanceServer());
  server->fd_ = fd;
  server->path_ = socket;
  server->on_start_ = std::move(on_start);
  server->connection_limit_ms_ = connection_limit_ms;
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return fail("instance socket: no wake pipe");
  server->thread_ = start_joinable_thread("the single-instance listener", [s = server.get()] { s->serve(); });
  return server;
}

void SingleInstanceServer::serve() {
  // One thread serves every connection, none of them blocking: a client that
  // trickles or never closes holds only its own slot until its deadline.
  struct Connection {
    int fd;
    std::string in;
    Clock::time_point deadline;
  };
  constexpr std::size_t kMaxConnections = 32;
  std::vector<Connection> open;
  auto drop = [&open](std::size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (true) {
    std::vector<pollfd> p{{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int wait_ms = -1;
    for (const auto& c : open) {
      p.push_back({c.fd, POLLIN, 0});
      int left = ms_left(c.deadline);
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    int r = ::poll(p.data(), p.size(), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;

    // Connections first, by index from the back, so erasing keeps the rest
    // lined up with their poll entries.
    for (std::size_t i = open.size(); i-- > 0;) {
      auto& c = open[i];
      short ev = p[i + 2].revents;
      bool done = false;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        while (true) {
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n <= 0) {
            done = true;
            if (n == 0) {
              if (auto start = read_start(c.in)) {
                (void)::send(c.fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
                on_start_(std::move(*start));
              }
            }
            break;
          }
          c.in.append(buf, static_cast<std::size_t>(n));
          if (c.in.size() > kMaxMessage) {
            done = true;
            break;
          }
        }
      }
      if (done || ms_left(c.deadline) == 0) drop(i);
    }

    if (p[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
      // Full: the oldest connection has had the most of its time.
      if (open.size() >= kMaxConnections) drop(0);
      open.push_back({c, {}, Clock::now() + std::chrono::milliseconds(connection_limit_ms_)});
    }
  }
  for (auto& c : open) ::close(c.fd);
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
