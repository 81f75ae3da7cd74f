// Preloaded into the install helper: ends the process with SIGKILL at the
// Nth call (VORQ_KILL_AT_CALL) that adds, removes or renames a folder entry,
// before the call is made, as a kill, power cut or OOM kill at that step
// would. With VORQ_NO_EXCHANGE set, renameat2's exchange fails as it does on
// file systems without it. With VORQ_CALL_LOG naming a file, each flush to
// disk and each rename is written to it, a line each in the order made:
// "sync <path>", "rename <from> <to>" or "exchange <from> <to>".
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// The build hides symbols by default; these must replace the C library's.
#define WRAPPER extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> calls{0};

void step() {
  const char* at = std::getenv("VORQ_KILL_AT_CALL");
  if (at && ++calls == std::atol(at)) ::kill(::getpid(), SIGKILL);
}

void log_line(const std::string& line) {
  const char* path = std::getenv("VORQ_CALL_LOG");
  if (!path) return;
  const int saved = errno;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  errno = saved;
}

std::string fd_path(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "fd " + std::to_string(fd);
}

template <typename F>
F next(F, const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

#define NEXT(name) next(&::name, #name)

WRAPPER int rename(const char* from, const char* to) {
  step();
  log_line(std::string("rename ") + from + " " + to);
  return NEXT(rename)(from, to);
}

WRAPPER int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  step();
  log_line(std::string("rename ") + from + " " + to);
  return NEXT(renameat)(from_dir, from, to_dir, to);
}

WRAPPER int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  step();
  log_line(std::string(flags & RENAME_EXCHANGE ? "exchange " : "rename ") + from + " " + to);
  if ((flags & RENAME_EXCHANGE) && getenv("VORQ_NO_EXCHANGE")) {
    errno = EINVAL;
    return -1;
  }
  return NEXT(renameat2)(from_dir, from, to_dir, to, flags);
}

WRAPPER int unlink(const char* path) {
  step();
  return NEXT(unlink)(path);
}

WRAPPER int unlinkat(int dir, const char* path, int flags) {
  step();
  return NEXT(unlinkat)(dir, path, flags);
}

WRAPPER int rmdir(const char* path) {
  step();
  return NEXT(rmdir)(path);
}

WRAPPER int remove(const char* path) {
  step();
  return NEXT(remove)(path);
}

WRAPPER int mkdir(const char* path, mode_t mode) {
  step();
  return NEXT(mkdir)(path, mode);
}

WRAPPER int symlink(const char* target, const char* path) {
  step();
  return NEXT(symlink)(target, path);
}

WRAPPER int fsync(int fd) {
  log_line("sync " + fd_path(fd));
  return NEXT(fsync)(fd);
}

WRAPPER int fdatasync(int fd) {
  log_line("sync " + fd_path(fd));
  return NEXT(fdatasync)(fd);
}
