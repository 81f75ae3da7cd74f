/*
 * Exercises the single-instance mechanism end to end. single_instance_socket_path picks and vets
 * the socket's folder, SingleInstanceServer::listen takes second starts on a Unix stream socket
 * and passes each to a callback, and hand_over_to_running_instance sends a start and reports
 * whether it was taken. Tests that act as another user fork a child that drops to kOtherUser, and
 * they run only as root. Raw-socket helpers play hung owners, leftover sockets, slow clients and
 * senders of malformed messages.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>

#include "support/temp_dir.h"

namespace vorq::platform {
namespace {

using testing::TempDir;

constexpr uid_t kOtherUser = 65534;

// Child side only: plain system calls, nothing that could wait on a lock
// another thread of the test held when it forked.
void become_other_user() {
  // The group is switched first, because once the user id is dropped the process may no longer
  // change its group. Exit code 3 differs from every code the parents expect, so a failed switch
  // fails the test rather than passing it.
  if (::syscall(SYS_setgid, kOtherUser) != 0 || ::syscall(SYS_setuid, kOtherUser) != 0) ::_exit(3);
}

int unix_socket_at(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size minus one bytes are copied, so sun_path stays
  // null-terminated; a longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::socket(AF_UNIX, SOCK_STREAM, 0);
}

// Reads until the peer closes; true when it answered exactly "ok".
bool answered_ok(int fd) {
  char buf[16];
  std::size_t got = 0;
  // Reading stops at the peer's close, at a read error or at 16 bytes, so "ok" followed by
  // anything more does not count.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == 2 && buf[0] == 'o' && buf[1] == 'k';
}

int exit_code_of(pid_t pid) {
  int status = 0;
  // A failed wait or a child killed by a signal yields -1, which never equals an exit code a test
  // expects.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct SharedFolder {
  TempDir tmp;
  std::filesystem::path socket = tmp.path() / "instance";
  SharedFolder() { ::chmod(tmp.path().c_str(), 0777); }
};

// Sets an environment variable, or removes it (null), for one scope.
struct EnvVar {
  std::string name;
  // Empty when the variable was unset, so the destructor unsets it again instead of setting an
  // empty value.
  std::optional<std::string> old;
  EnvVar(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    if (value) {
      ::setenv(n, value, 1);
    } else {
      ::unsetenv(n);
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// With XDG_RUNTIME_DIR removed and TMPDIR naming a regular file, the path falls back to
// /tmp/<id>-<uid>; the pid in the id keeps parallel runs apart.
TEST(SingleInstance, SocketPathWithoutRuntimeFolderOrUsableTmpdir) {
  TempDir tmp;
  std::ofstream(tmp.path() / "not-a-folder") << "";
  EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  EnvVar tmpdir("TMPDIR", (tmp.path() / "not-a-folder").c_str());
  const std::string id = "vorq-test-instance-" + std::to_string(::getpid());
  Result<std::filesystem::path> socket;
  ASSERT_NO_THROW(socket = single_instance_socket_path(id));
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->parent_path(), std::filesystem::path("/tmp") / (id + "-" + std::to_string(::getuid())));
  std::error_code ec;
  std::filesystem::remove(socket->parent_path(), ec);
}

// Without a runtime folder the socket's folder lies in the shared temporary
// folder, where anyone may have made that name first.
TEST(SingleInstance, TheSharedSocketFolderMustBeOursAlone) {
  namespace fs = std::filesystem;
  // Each case puts something at the folder's name and then checks whether the path is accepted or
  // refused with the text in why.
  static const struct {
    const char* name;
    void (*make)(const fs::path& dir);  // what is at the folder's name before the start
    bool used;
    const char* why;  // part of the refusal
    bool needs_root;
  } kCases[] = {
      {"missing: created", [](const fs::path&) {}, true, "", false},
      {"ours, 0700: used", [](const fs::path& d) { fs::create_directory(d), ::chmod(d.c_str(), 0700); }, true, "",
       false},
      {"ours, 0755: refused",
       [](const fs::path& d) { fs::create_directory(d), ::chmod(d.c_str(), 0755); }, false,
       "other users have access to it (mode 0755", false},
      {"ours, 0770: refused",
       [](const fs::path& d) { fs::create_directory(d), ::chmod(d.c_str(), 0770); }, false,
       "other users have access to it (mode 0770", false},
      {"another user's, 0700: refused",
       [](const fs::path& d) {
         fs::create_directory(d), ::chmod(d.c_str(), 0700);
         if (::chown(d.c_str(), kOtherUser, kOtherUser) != 0) std::abort();
       },
       false, "it belongs to another user (user id 65534)", true},
      {"a link to a private folder of ours: refused",
       [](const fs::path& d) {
         fs::create_directory(d.string() + "-real"), ::chmod((d.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(d.string() + "-real", d);
       },
       false, "it is a symbolic link", false},
      {"a dangling link: refused, nothing made where it points",
       [](const fs::path& d) { fs::create_directory_symlink(d.string() + "-target", d); }, false,
       "it is a symbolic link", false},
      {"a file: refused", [](const fs::path& d) { std::ofstream(d) << ""; }, false, "it is not a folder", false},
  };
  std::string without_root;  // the cases left out, said as the test's skip
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Root-only cases are skipped one by one and named at the end, so the remaining cases still
    // run without root.
    if (c.needs_root && ::geteuid() != 0) {
      without_root += (without_root.empty() ? "" : "; ") + std::string(c.name);
      continue;
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 01777);
    EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
    EnvVar tmpdir("TMPDIR", tmp.path().c_str());
    const std::string id = "vorq-test";
    // For uid 1000 this is <tmp>/vorq-test-1000: TMPDIR, the id and the user id joined as the test
    // expects.
    const fs::path dir = tmp.path() / (id + "-" + std::to_string(::getuid()));
    c.make(dir);
    struct stat before{};
    bool existed = ::lstat(dir.c_str(), &before) == 0;

    auto socket = single_instance_socket_path(id);
    if (c.used) {
      ASSERT_TRUE(socket) << socket.error();
      EXPECT_EQ(*socket, dir / "instance");
      struct stat st{};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Masking with 07777 keeps the setuid, setgid and sticky bits, so any mode other than
      // exactly 0700 fails.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      // And a server can listen there.
      auto server = SingleInstanceServer::listen(*socket, [](SecondStart) {}, 300);
      EXPECT_TRUE(server) << server.error();
      continue;
    }
    ASSERT_FALSE(socket) << "used " << socket->string();
    // The refusal must name the folder and, through why, the reason.
    EXPECT_NE(socket.error().find(dir.string()), std::string::npos) << socket.error();
    EXPECT_NE(socket.error().find(c.why), std::string::npos) << socket.error();
    // What was there is left as it was.
    struct stat after{};
    // A refusal leaves the name as it found it: the same presence, mode and owner, and nothing
    // made where a dangling link points.
    ASSERT_EQ(::lstat(dir.c_str(), &after) == 0, existed);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(fs::exists(dir.string() + "-target"));
  }
  if (!without_root.empty()) GTEST_SKIP() << "needs root for the cases: " << without_root;
}

// The server's socket is opened to all users so the other user can connect; its start must still
// be refused.
TEST(SingleInstance, AnotherUserCannotHandOverAStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SharedFolder folder;
  std::mutex lock;
  std::condition_variable changed;
  int starts = 0;
  auto server = SingleInstanceServer::listen(folder.socket, [&](SecondStart) {
    std::lock_guard hold(lock);
    ++starts;
    changed.notify_all();
  });
  ASSERT_TRUE(server) << server.error();
  ::chmod(folder.socket.c_str(), 0777);

  // Child exit codes: 4 means it could not connect, 1 means it connected but got no "ok", and 0
  // means its start was taken.
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    become_other_user();
    sockaddr_un addr;
    int fd = unix_socket_at(folder.socket, addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // This has the shape the server accepts, as the malformed cases elsewhere show: an args array
    // of strings and a cwd.
    const char msg[] = R"({"args":["--hidden"],"cwd":"/"})";
    // A refused start may find the connection closed before it wrote.
    (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::_exit(answered_ok(fd) ? 0 : 1);
  }
  EXPECT_EQ(exit_code_of(other), 1) << "the other user's start was taken";

  // The same user's start is still taken, and it is the only one.
  EXPECT_EQ(hand_over_to_running_instance(folder.socket, SecondStart{{"--hidden"}, "/"}), HandOver::handed);
  std::unique_lock hold(lock);
  // Waits at most 10 s for the callback; a single start then shows the other user's message was
  // never passed on.
  changed.wait_for(hold, std::chrono::seconds(10), [&] { return starts > 0; });
  EXPECT_EQ(starts, 1);
}

// Another user listens where this user's instance would and answers "ok" to anything; the
// hand-over must not count that as handed.
TEST(SingleInstance, AStartIsNotHandedToAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SharedFolder folder;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Listens where this user's instance would, and claims every start.
    become_other_user();
    sockaddr_un addr;
    int fd = unix_socket_at(folder.socket, addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
      ::_exit(4);
    ::chmod(folder.socket.c_str(), 0777);
    char one = 1;
    // The byte tells the parent that the socket is bound and listening, so the parent's hand-over
    // does not race the bind.
    if (::write(ready[1], &one, 1) != 1) ::_exit(5);
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) ::_exit(6);
    char drain[256];
    while (::read(c, drain, sizeof drain) > 0) {
    }
    (void)::send(c, "ok", 2, MSG_NOSIGNAL);
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent closed its write end, so this read returns 0 instead of blocking if the child exits
  // before writing.
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  EXPECT_NE(hand_over_to_running_instance(folder.socket, SecondStart{{"--hidden"}, "/"}), HandOver::handed);
  // Exit 0 needs a successful accept, so a connection was made and the hand-over still did not
  // report handed.
  EXPECT_EQ(exit_code_of(other), 0);
}

// Counts the starts a server took.
struct Starts {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SecondStart> taken;
  std::function<void(SecondStart)> sink() {
    return [this](SecondStart s) {
      std::lock_guard hold(lock);
      taken.push_back(std::move(s));
      changed.notify_all();
    };
  }
  // Returns the count after at most 10 s, so a missing start shows as a smaller number rather than
  // a hang.
  std::size_t wait_for(std::size_t n) {
    std::unique_lock hold(lock);
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return taken.size() >= n; });
    return taken.size();
  }
};

// A socket on which `op` (bind or connect) at `path` succeeded, or -1.
int socket_after(const std::filesystem::path& path, int (*op)(int, const sockaddr*, socklen_t)) {
  sockaddr_un addr;
  int fd = unix_socket_at(path, addr);
  if (fd >= 0 && op(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bound, but nobody accepts on it yet.
int bound_at(const std::filesystem::path& path) { return socket_after(path, ::bind); }

int connected_to(const std::filesystem::path& path) { return socket_after(path, ::connect); }

// A client that sends one byte and never finishes must not keep the server from taking another
// start, and must itself be dropped.
TEST(SingleInstance, ATricklingClientDoesNotHoldUpAStart) {
  TempDir tmp;
  auto socket = tmp.path() / "instance";
  Starts starts;
  auto server = SingleInstanceServer::listen(socket, starts.sink(), 300);
  ASSERT_TRUE(server) << server.error();

  // Sends part of a message and never closes its side.
  int trickler = connected_to(socket);
  ASSERT_GE(trickler, 0);
  // A lone "{" is unfinished JSON, and the write side stays open, so the server can never read to
  // the end of it.
  ASSERT_EQ(::send(trickler, "{", 1, MSG_NOSIGNAL), 1);

  // This succeeds while the trickler's connection is still open, so the server does not serve
  // connections strictly one after another.
  EXPECT_EQ(hand_over_to_running_instance(socket, SecondStart{{"--hidden"}, "/"}, 5000), HandOver::handed);
  ASSERT_EQ(starts.wait_for(1), 1u);
  EXPECT_EQ(starts.taken[0].args, std::vector<std::string>{"--hidden"});

  // Its whole time is up however it goes on: the server closes it unanswered.
  char buf[8];
  // Runs up to 50 rounds of 100 ms, about 5 s, each sending one more byte, and stops once a send
  // fails or the socket becomes readable, as when the server closed it.
  for (int i = 0; i < 50; ++i) {
    if (::send(trickler, " ", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{trickler, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) break;
  }
  // A positive count would mean the server wrote an answer to the trickler.
  EXPECT_LE(::recv(trickler, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(trickler);
}

TEST(SingleInstance, GarbageIsNotAStart) {
  TempDir tmp;
  auto socket = tmp.path() / "instance";
  Starts starts;
  auto server = SingleInstanceServer::listen(socket, starts.sink(), 2000);
  ASSERT_TRUE(server) << server.error();
  // 100000 nested arrays, sent alone and as the value of args; both must be turned away without an
  // answer.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The inputs are empty text, text that is not JSON, a JSON array, a missing cwd, a non-string
  // argument, args that are not an array, and the deep nesting; none may get "ok".
  for (const std::string& text : {std::string(), std::string("garbage"), std::string("[]"),
                                  std::string(R"({"args":["a"]})"), std::string(R"({"args":[1],"cwd":"/"})"),
                                  std::string(R"({"args":"a","cwd":"/"})"), deep,
                                  R"({"args":)" + deep + R"(,"cwd":"/"})"}) {
    SCOPED_TRACE(text.substr(0, 40));
    int fd = connected_to(socket);
    ASSERT_GE(fd, 0);
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_FALSE(answered_ok(fd));
    ::close(fd);
  }
  // A real start after them is taken, and is the only one.
  EXPECT_EQ(hand_over_to_running_instance(socket, SecondStart{{}, "/"}, 5000), HandOver::handed);
  EXPECT_EQ(starts.wait_for(1), 1u);
  // A pause and a second count catch a start that arrived late from one of the malformed messages.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(starts.wait_for(1), 1u);
}

TEST(SingleInstance, ALiveOwnerThatDoesNotAnswerKeepsItsSocket) {
  TempDir tmp;
  auto socket = tmp.path() / "instance";
  // Listens but never accepts, as a hung instance would.
  int owner = bound_at(socket);
  ASSERT_GE(owner, 0);
  ASSERT_EQ(::listen(owner, 4), 0);

  // With no answer the result is not_taken rather than no_instance, because the connection itself
  // succeeded.
  EXPECT_EQ(hand_over_to_running_instance(socket, SecondStart{{}, "/"}, 300), HandOver::not_taken);
  auto server = SingleInstanceServer::listen(socket, [](SecondStart) {}, 300);
  // A live listener keeps its path: listening here must fail rather than take the name over.
  EXPECT_FALSE(server);
  // The owner is still reachable where it was.
  int again = connected_to(socket);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  ::close(owner);
}

TEST(SingleInstance, ASocketNobodyListensOnIsReplaced) {
  TempDir tmp;
  auto socket = tmp.path() / "instance";
  // Binding creates the socket file, and closing leaves that file with nothing listening, so
  // connects to it are refused.
  int gone = bound_at(socket);
  ASSERT_GE(gone, 0);
  ::close(gone);  // left behind, as by an instance that was killed

  // A refused connect means no instance, unlike the hung owner's not_taken.
  EXPECT_EQ(hand_over_to_running_instance(socket, SecondStart{{}, "/"}, 300), HandOver::no_instance);
  Starts starts;
  auto server = SingleInstanceServer::listen(socket, starts.sink(), 300);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(hand_over_to_running_instance(socket, SecondStart{{"x"}, "/"}, 5000), HandOver::handed);
}

}  // namespace
}  // namespace vorq::platform
