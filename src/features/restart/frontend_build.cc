#include "features/restart/frontend_build.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/shell_log.h"
#include "core/splash_state.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/small_file.h"
#include "platform/threads.h"

extern char** environ;

namespace vorq {
namespace {

constexpr const char* kNoNode = "Node.js was not found on PATH. Nothing was stopped.";
constexpr const char* kMissing = "The frontend dependencies or npm are missing. Nothing was stopped.";
constexpr std::size_t kReadBuffer = 8192;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::thread start_reader(int fd, int stop_fd, LineSender sender) {
  return platform::start_joinable_thread("a reader of the frontend build's output",
                               [fd, stop_fd, sender = std::move(sender)]() mutable {
                                 forward_output_lines(fd, stop_fd, std::move(sender));
                               });
}

// Both ends of a pipe, closed with it; -1 where none could be made.
struct StopPipe {
  int read = -1, write = -1;
  StopPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  ~StopPipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
  // Tells every reader polling `read` to stop.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// What one cleaned, non-empty output line does. The log cuts its own lines;
// the detail and the error line are kept in the progress record and sent
// with every later event, so they are cut as a host report's texts are.
void take_line(App& app, std::string_view raw, std::string& last_error, DetailPace& detail) {
  std::string stripped = strip_escape_sequences(raw);
  std::string_view line = trim_white_space(stripped);
  if (line.empty()) return;
  append_shell_log(shell_state(app).project_dir, "build: " + std::string(line));
  std::string text = cut_report_text(line);
  if (is_build_error_line(line)) last_error = text;
  detail.offer(std::move(text));
}

}  // namespace

// ---- Channel -----------------------------------------------------------------

LineSender::LineSender(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard hold(channel_->lock);
  ++channel_->senders;
}

LineSender::LineSender(const LineSender& other) : LineSender(other.channel_) {}

LineSender::LineSender(LineSender&& other) noexcept : channel_(std::move(other.channel_)) {}

LineSender::~LineSender() {
  if (!channel_) return;
  {
    std::lock_guard hold(channel_->lock);
    --channel_->senders;
  }
  channel_->changed.notify_all();
}

bool LineSender::send(std::string line) {
  {
    std::unique_lock hold(channel_->lock);
    LineChannel& c = *channel_;
    auto no_room = [&] { return !c.receiver_gone && c.bytes > 0 && c.bytes + line.size() > c.capacity; };
    if (no_room()) {
      ++c.waiting_senders;
      c.changed.notify_all();
      c.changed.wait(hold, [&] { return !no_room(); });
      --c.waiting_senders;
    }
    if (c.receiver_gone) return false;
    c.bytes += line.size();
    c.peak_bytes = std::max(c.peak_bytes, c.bytes);
    c.lines.push_back(std::move(line));
  }
  channel_->changed.notify_all();
  return true;
}

Received receive_line_for(LineChannel& channel, std::optional<std::chrono::milliseconds> limit) {
  Received out;
  {
    std::unique_lock hold(channel.lock);
    auto ready = [&] { return !channel.lines.empty() || channel.senders == 0; };
    if (limit) {
      if (!channel.changed.wait_for(hold, *limit, ready)) return out;
    } else {
      channel.changed.wait(hold, ready);
    }
    if (channel.lines.empty()) {
      out.ended = true;
      return out;
    }
    out.line = std::move(channel.lines.front());
    channel.lines.pop_front();
    channel.bytes -= out.line->size();
  }
  channel.changed.notify_all();  // a sender may wait for the room
  return out;
}

// ---- Pace --------------------------------------------------------------------

DetailPace::DetailPace(std::chrono::milliseconds interval, std::function<Clock::time_point()> now,
                       std::function<void(const std::string&)> publish)
    : interval_(interval), now_(std::move(now)), publish_(std::move(publish)) {}

void DetailPace::send(std::string detail) {
  last_ = now_();
  waiting_.reset();
  publish_(detail);
}

void DetailPace::offer(std::string detail) {
  if (!last_ || now_() - *last_ >= interval_) {
    send(std::move(detail));
  } else {
    waiting_ = std::move(detail);
  }
}

void DetailPace::tick() {
  if (waiting_ && now_() - *last_ >= interval_) send(std::move(*waiting_));
}

void DetailPace::flush() {
  if (waiting_) send(std::move(*waiting_));
}

std::optional<std::chrono::milliseconds> DetailPace::due_in() const {
  if (!waiting_) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*last_ + interval_ - now_());
  return std::max(left, std::chrono::milliseconds(0));
}

void forward_output_lines(int fd, int stop_fd, LineSender sender) {
  platform::LineSplitter splitter(kBuildLineBytes);
  auto on_line = [&](std::string_view line) {
    // The pipe is never closed while the build runs: a build that checks its
    // writes would die of it, and one that does not would lose the rest.
    std::string text = is_valid_utf8(line) ? std::string(line) : to_valid_utf8(line);
    (void)sender.send(std::move(text));  // a line nobody receives is dropped
  };
  char buffer[kReadBuffer];
  while (true) {
    if (stop_fd >= 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || p[1].revents != 0) break;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line);
  }
  splitter.finish(on_line);
  ::close(fd);
}

// ---- Pieces ------------------------------------------------------------------

std::optional<fs::path> find_node(std::string_view path_variable) {
  while (true) {
    auto colon = path_variable.find(':');
    std::string_view folder = path_variable.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / "node";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_variable.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> find_npm_cli(const fs::path& node) {
  fs::path folder = node.has_parent_path() ? node.parent_path() : fs::path(".");
  const fs::path tail = fs::path("npm") / "bin" / "npm-cli.js";
  for (const fs::path& candidate : {folder / ".." / "lib" / "node_modules" / tail, folder / "node_modules" / tail,
                                    fs::path("/usr/share/nodejs") / tail}) {
    if (platform::is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_secret_variable_name(std::string_view name) {
  std::string upper = ascii_upper(to_valid_utf8(name));
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "API_KEY", "AUTHORIZATION"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> build_environment(const std::vector<std::string>& shell_environment) {
  std::vector<std::string> out;
  for (const std::string& entry : shell_environment) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!is_secret_variable_name(name)) out.push_back(entry);
  }
  return out;
}

std::string strip_escape_sequences(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 >= line.size()) break;  // an ESC at the end
    if (line[i + 1] != '[') continue;  // ESC dropped, the next character kept
    std::size_t j = i + 2;
    while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
    i = j;  // up to and including the letter, or to the end of the line
  }
  return out;
}

bool is_build_error_line(std::string_view line) {
  std::string lower = ascii_lower(line);
  return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
}

// ---- The build ---------------------------------------------------------------

FrontendBuildInputs frontend_build_inputs(App& app) {
  FrontendBuildInputs in;
  if (const char* path = std::getenv("PATH")) in.path = path;
  in.code_dir = shell_state(app).code_dir;
  for (char** e = environ; e && *e; ++e) in.environment.emplace_back(*e);
  return in;
}

platform::Status run_frontend_build(App& app) { return run_frontend_build_with(app, frontend_build_inputs(app)); }

platform::Status run_frontend_build_with(App& app, const FrontendBuildInputs& in) {
  set_splash_step(app, 1, "Building", "npm run build");
  std::optional<fs::path> node = in.path ? find_node(*in.path) : std::nullopt;
  if (!node) return platform::fail(kNoNode);
  const fs::path frontend = in.code_dir / "frontend-v2";
  std::optional<fs::path> npm = find_npm_cli(*node);
  if (!npm || !is_folder(frontend / "node_modules" / "next")) return platform::fail(kMissing);

  platform::ChildCommand command;
  command.program = node->string();
  command.args = {npm->string(), "run", "build"};
  command.cwd = frontend;
  command.env = {{"NEXT_TELEMETRY_DISABLED", "1"}, {"NPM_CONFIG_UPDATE_NOTIFIER", "false"}};
  command.environment = build_environment(in.environment);
  // Should the shell die, its build goes too (npm itself; what npm started
  // ends with the group when the program ends in order).
  command.dies_with_starter = true;
  auto child = platform::spawn_child(command);
  if (!child) return platform::fail("The build could not start (" + child.error() + "). Nothing was stopped.");
  platform::end_group_with_program(child->pid);

  auto channel = std::make_shared<LineChannel>();
  StopPipe stop;
  std::thread out_reader, err_reader;
  {
    LineSender sender(channel);
    out_reader = start_reader(child->stdout_fd, stop.read, sender);
    err_reader = start_reader(child->stderr_fd, stop.read, sender);
  }  // the build step's own sender goes, so the channel ends with the readers

  // The build ends when its process does. A process it left behind (a
  // daemon, a watcher) may hold the output open for good: once the build has
  // exited, what is there is read for a short while, then the readers stop.
  platform::Status exited;
  std::thread watch = platform::start_joinable_thread("the frontend build's watch", [&] {
    exited = platform::wait_child_exited(child->pid);
    if (!exited) return;  // the readers then end with the output
    {
      std::unique_lock hold(channel->lock);
      channel->changed.wait_for(hold, in.output_grace, [&] { return channel->senders == 0; });
    }
    stop.close_write();
  });

  std::string last_error;
  DetailPace detail(kDetailInterval, in.now ? in.now : [] { return std::chrono::steady_clock::now(); },
                    [&app](const std::string& text) { set_splash_detail(app, text); });
  while (true) {
    Received received = receive_line_for(*channel, detail.due_in());
    if (received.ended) break;
    if (received.line) take_line(app, *received.line, last_error, detail);
    detail.tick();
  }
  detail.flush();
  out_reader.join();
  err_reader.join();
  watch.join();
  if (in.channel_peak_bytes) *in.channel_peak_bytes = channel->peak_bytes;

  // Released before it is reaped, so the program's end never kills a group
  // whose id has gone to another process.
  platform::release_group(child->pid);
  if (!exited) return platform::fail("The build stopped unexpectedly (" + exited.error() + ").");
  auto status = platform::wait_child_status(child->pid);
  if (!status) return platform::fail("The build stopped unexpectedly (" + status.error() + ").");
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  std::string code = WIFEXITED(*status) ? std::to_string(WEXITSTATUS(*status)) : "?";
  std::string text = "The frontend build failed (exit " + code + "). The assistant was not restarted.";
  if (!last_error.empty()) text += " " + last_error;
  return platform::fail(std::move(text));
}

}  // namespace vorq
