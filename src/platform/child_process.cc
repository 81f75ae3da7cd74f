#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/unique_fd.h"

extern char** environ;

namespace vorq::platform {
namespace {

std::vector<std::string> child_environment(const ChildCommand& command) {
  const auto& overrides = command.env;
  std::vector<std::string> base;
  if (command.environment) {
    base = *command.environment;
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }
  std::vector<std::string> out;
  for (auto& entry : base) {
    std::string name = entry.substr(0, entry.find('='));
    if (!overrides.contains(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// The end of `text` without a UTF-8 character whose bytes run past it.
std::size_t complete_utf8_length(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// posix_spawn cannot ask for a signal on the parent's death, so such a child
// is forked. Between fork and exec the child makes only async-signal-safe
// calls; a failure before exec reaches the parent as an errno on a pipe.
Result<pid_t> fork_child(const ChildCommand& command, int out_write, int err_write, char* const* argv,
                         char* const* envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd report_read{report[0]}, report_write{report[1]};
  const pid_t parent = ::getpid();
  const bool search = command.program.find('/') == std::string::npos;
  const char* cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  // No handler of this process may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail_here = [&](int error) {
      (void)!::write(report_write.fd, &error, sizeof error);
      ::_exit(127);
    };
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The starter may have ended before the request took effect.
    if (::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0) fail_here(errno);
    if (::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(out_write, STDOUT_FILENO) < 0 ||
        ::dup2(err_write, STDERR_FILENO) < 0)
      fail_here(errno);
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (cwd && ::chdir(cwd) != 0) fail_here(errno);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (search)
      ::execvpe(argv[0], argv, envp);
    else
      ::execve(command.program.c_str(), argv, envp);
    fail_here(errno);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(std::strerror(fork_error));
  report_write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    (void)wait_child(pid);
    return fail(std::strerror(error));
  }
  return pid;
}

std::mutex groups_lock;
// Never destroyed: a host's keeper thread may still release its group while
// the process runs its exit handlers.
std::set<pid_t>& groups() {
  static auto* registered = new std::set<pid_t>;
  return *registered;
}

}  // namespace

Result<ChildProcess> spawn_child(const ChildCommand& command) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd out_read{out[0]}, out_write{out[1]};
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd err_read{err[0]}, err_write{err[1]};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  // Nothing else of this process reaches the child: a descriptor that another
  // thread opened without close-on-exec (a stream reading a log file) or that
  // this program inherited would otherwise stay open in it for its whole life.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  // A session of its own: a new process group, and no signal from this
  // program's terminal reaches it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (command.dies_with_starter) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    auto forked = fork_child(command, out_write.fd, err_write.fd, argv.data(), envp.data());
    if (!forked) return fail(forked.error());
    return ChildProcess{*forked, out_read.release(), err_read.release()};
  }
  pid_t pid = -1;
  // posix_spawnp looks the bare name up on this process's own PATH.
  int rc = command.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return ChildProcess{pid, out_read.release(), err_read.release()};
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Result<int> wait_child_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return status;
}

Status wait_child_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return {};
}

bool child_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

std::optional<ProcessStatus> process_status(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd stat{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (stat.fd < 0) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name is at most 15 bytes and may
  // hold parentheses and spaces itself; what follows it holds neither.
  char text[257];
  const ssize_t n = ::read(stat.fd, text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* name_open = std::strchr(text, '(');
  const char* name_close = std::strrchr(text, ')');
  if (!name_open || !name_close || name_close < name_open) return std::nullopt;
  ProcessStatus status;
  long parent = 0, group = 0;
  if (std::sscanf(name_close + 1, " %c %ld %ld", &status.state, &parent, &group) != 3) return std::nullopt;
  status.name.assign(name_open + 1, name_close);
  status.parent = static_cast<pid_t>(parent);
  status.group = static_cast<pid_t>(group);
  return status;
}

bool is_live(const ProcessStatus& status) {
  return status.state != 'Z' && status.state != 'X' && status.state != 'x';
}

std::optional<bool> group_has_other_process(pid_t group) {
  // Ids in /proc are this process's own only where /proc names it by its id.
  char self[32];
  const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
  if (length <= 0) return std::nullopt;
  self[length] = '\0';
  if (std::to_string(::getpid()) != self) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* name_end = name + std::strlen(name);
    if (std::from_chars(name, name_end, pid).ptr != name_end || pid <= 0 || pid == group) continue;
    const std::optional<ProcessStatus> status = process_status(pid);  // none: ended meanwhile
    if (status && status->group == group && is_live(*status)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void end_group_with_program(pid_t group) {
  std::lock_guard hold(groups_lock);
  groups().insert(group);
}

void release_group(pid_t group) {
  std::lock_guard hold(groups_lock);
  groups().erase(group);
}

void end_program_groups() {
  std::lock_guard hold(groups_lock);
  // The lock keeps a leader from being released, and so reaped, meanwhile.
  for (pid_t group : groups()) (void)::kill(-group, SIGKILL);
  groups().clear();
}

void LineSplitter::keep(std::string_view piece) {
  if (cut_) return;
  const std::size_t room = max_line_ - partial_.size();
  if (piece.size() <= room) {
    partial_.append(piece);
    return;
  }
  partial_.append(piece.substr(0, room));
  partial_.resize(complete_utf8_length(partial_));
  cut_ = true;
}

void LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      keep(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    std::string_view line = piece;
    if (!partial_.empty() || cut_ || piece.size() > max_line_) {
      keep(piece);
      line = partial_;
    }
    // A cut line lost the carriage return with the rest of it.
    if (!cut_ && line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    partial_.clear();
    cut_ = false;
  }
}

void LineSplitter::finish(const OnLine& on_line) {
  if (partial_.empty()) return;
  std::string last = std::move(partial_);
  partial_.clear();
  cut_ = false;
  on_line(last);
}

void read_lines(int fd, const LineSplitter::OnLine& on_line) {
  LineSplitter lines;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A pipe that fails to read will not recover; retrying would spin.
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line);
  }
  lines.finish(on_line);
}

}  // namespace vorq::platform
