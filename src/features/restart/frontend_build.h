// The front-end build of a development checkout: `npm run build` in the code
// folder's `frontend-v2`, run before the backend is asked to restart.
//
// The build runs with the first `node` on PATH, without secrets in its
// environment, stdin from /dev/null, in a session of its own; every output
// line goes to the shell log ("build: ...") and becomes the progress detail.
// It has no time limit and is never killed: the calling thread waits for it
// however long it runs. Nothing has been stopped when it runs, and every
// failure text says so.
#pragma once

#include <condition_variable>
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
};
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

// ---- The line channel --------------------------------------------------------
// Lines from the build's two reader threads to the build step: any number of
// senders, one receiver; it ends once every sender is gone.
struct LineChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> lines;
  int senders = 0;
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

// The next line, waiting for one; none once the channel has ended.
std::optional<std::string> receive_line(LineChannel& channel);

// Reader thread body: sends each line of `fd` (read through 8,192 bytes; LF
// and a CR before it removed; a last line without LF counts). Stops at the
// end of the stream, at a read error or at a line that is not valid UTF-8;
// then closes `fd` and drops the sender.
void forward_output_lines(int fd, LineSender sender);

}  // namespace vorq
