// The front-end build of a development checkout: `npm run build` in the code
// folder's `frontend-v2`, run before the backend is asked to restart.
//
// The build runs with the first `node` on PATH, without secrets in its
// environment, stdin from /dev/null, in a session of its own; every output
// line goes to the shell log ("build: ...") and becomes the progress detail.
// It has no time limit and the flow never kills it: the calling thread waits
// for it however long it runs. Its process group ends with the program,
// though, so quitting is the way out of a build that hangs. The build ends
// with its process, not with its output: what it leaves running may hold
// that open. Nothing has been stopped when it runs, and every failure text
// says so.
//
// What the build prints is not trusted to be small: a line keeps its first
// 64 KiB, at most 1 MiB of lines wait between the readers and the build step
// (a reader then waits, and the build with it), the detail is cut like a
// host report's texts and goes to the windows at most ten times a second,
// the newest winning and the last one always delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "core/app.h"

namespace vorq {

// What the build reads of the process; frontend_build_inputs() gives the
// real values, tests their own.
struct FrontendBuildInputs {
  std::optional<std::string> path;       // PATH; none when it is not set
  std::filesystem::path code_dir;        // holds frontend-v2
  std::vector<std::string> environment;  // the shell's own, "NAME=value"
  // The clock of the detail's pace; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // When set, receives the most bytes of lines the channel held at once.
  std::size_t* channel_peak_bytes = nullptr;
  // Once the build's process has exited, its output is read for at most this
  // long: a process it left behind may hold the output open for good.
  std::chrono::milliseconds output_grace{2'000};
};

inline constexpr std::size_t kBuildLineBytes = 64 * 1024;
inline constexpr std::size_t kLineChannelBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kDetailInterval{100};
FrontendBuildInputs frontend_build_inputs(App& app);

// Runs the build to its end on the calling thread (the restart worker, never
// the event-loop thread). Failure: the text for the user.
platform::Status run_frontend_build(App& app);
platform::Status run_frontend_build_with(App& app, const FrontendBuildInputs& inputs);

// The first `<folder>/node` of PATH that is a regular executable file.
// Empty and relative folders are skipped: they would run whatever `node`
// lies in the folder the shell happens to run in.
std::optional<std::filesystem::path> find_node(std::string_view path_variable);

// npm's entry script for that node: Node's release layout, then a
// `node_modules` folder beside node, then Debian's npm package.
std::optional<std::filesystem::path> find_npm_cli(const std::filesystem::path& node);

// True for a variable the build must not see: its name, made valid UTF-8
// and ASCII upper case, holds TOKEN, SECRET, PASSWORD, API_KEY or
// AUTHORIZATION.
bool is_secret_variable_name(std::string_view name);

// The build's environment: `shell_environment` without secret variables.
std::vector<std::string> build_environment(const std::vector<std::string>& shell_environment);

// An output line without its terminal escape sequences.
std::string strip_escape_sequences(std::string_view line);

// Whether a cleaned line holds "error" or "failed" in any ASCII case.
bool is_build_error_line(std::string_view line);

// ---- The detail's pace -------------------------------------------------------
// Passes details on at most once per interval: a detail offered sooner waits,
// replacing the one waiting before it, until tick() or flush() sends it.
class DetailPace {
 public:
  using Clock = std::chrono::steady_clock;
  DetailPace(std::chrono::milliseconds interval, std::function<Clock::time_point()> now,
             std::function<void(const std::string&)> publish);
  void offer(std::string detail);
  // Sends the waiting detail once its time has come.
  void tick();
  // Sends the waiting detail now.
  void flush();
  // How long until the waiting detail is due; none when nothing waits.
  std::optional<std::chrono::milliseconds> due_in() const;

 private:
  void send(std::string detail);

  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::function<void(const std::string&)> publish_;
  std::optional<Clock::time_point> last_;
  std::optional<std::string> waiting_;
};

// ---- The line channel --------------------------------------------------------
// Lines from the build's two reader threads to the build step: any number of
// senders, one receiver; it ends once every sender is gone. It holds at most
// `capacity` bytes of lines (one longer line alone): a sender waits for room,
// so nothing is lost and a fast build is slowed to the pace of the shell log.
struct LineChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t capacity = kLineChannelBytes;
  std::size_t bytes = 0;       // of the lines held
  std::size_t peak_bytes = 0;  // the most ever held
  int senders = 0;
  int waiting_senders = 0;     // senders waiting for room
  bool receiver_gone = false;
};

// A sending end. Copying one makes another sender; the channel counts each
// until it is destroyed.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineChannel> channel);
  LineSender(const LineSender& other);
  LineSender(LineSender&& other) noexcept;
  LineSender& operator=(const LineSender&) = delete;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender();
  // False when the receiver is gone; the line is then dropped.
  bool send(std::string line);

 private:
  std::shared_ptr<LineChannel> channel_;
};

// The next line, waiting at most `limit` (none: without a limit); no line
// either when the limit passed or once the channel has ended.
struct Received {
  std::optional<std::string> line;
  bool ended = false;  // no line and none will come
};
Received receive_line_for(LineChannel& channel, std::optional<std::chrono::milliseconds> limit);

// Reader thread body: sends each line of `fd` (read through 8,192 bytes; LF
// and a CR before it removed; a last line without LF counts; a line keeps its
// first kBuildLineBytes; bytes that are not UTF-8 become U+FFFD). Stops at
// the end of the stream, at a read error, or once `stop_fd` (-1: none)
// becomes readable or hangs up; then closes `fd` and drops the sender.
void forward_output_lines(int fd, int stop_fd, LineSender sender);

}  // namespace vorq
