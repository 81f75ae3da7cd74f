#include "features/restart/frontend_build.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "core/splash_state.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "support/read_file.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using testing::read_file;
using testing::ShellWorld;
using testing::TempDir;

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// Bytes as a printf format that writes exactly them.
std::string printf_bytes(const std::string& bytes) {
  std::string out;
  char octal[8];
  for (unsigned char c : bytes) {
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
  }
  return out;
}

// A stand-in `node`: notes its arguments, folder and environment beside the
// front end, writes the given bytes to its two outputs and ends as told.
std::string stand_in_node(const std::string& out, const std::string& err, const std::string& end) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > ../node-args.txt\n"
         "pwd >> ../node-args.txt\n"
         "/usr/bin/env > ../node-env.txt\n"
         "printf '" + printf_bytes(out) + "'\n"
         "printf '" + printf_bytes(err) + "' >&2\n" + end + "\n";
}

// A development checkout with a stand-in node on a PATH of its own.
struct BuildWorld {
  TempDir tmp;
  ShellWorld w{"main"};
  fs::path bin = tmp.path() / "bin";
  fs::path code = tmp.path() / "code";
  FrontendBuildInputs in;

  BuildWorld() {
    w.app.shell->project_dir = tmp.path() / "project";
    w.app.shell->code_dir = code;
    fs::create_directories(code / "frontend-v2" / "node_modules" / "next");
    write_file(bin / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
    in.path = bin.string();
    in.code_dir = code;
    in.environment = {"PATH=" + bin.string(), "HOME=/home/ada"};
  }
  void node(const std::string& out, const std::string& err = "", const std::string& end = "exit 0") {
    write_file(bin / "node", stand_in_node(out, err, end), true);
  }
  platform::Status build() { return run_frontend_build_with(w.app, in); }
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    std::istringstream text(read_file(w.app.shell->project_dir / "logs" / "desktop-shell.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(9));  // "HH:MM:SS "
    return lines;
  }
  json splash() {
    std::lock_guard hold(w.app.shell->splash_lock);
    return w.app.shell->splash_state;
  }
};

const std::string kNotRestarted = "The assistant was not restarted.";

// A build's outcome against a case's: an empty `expected` is success,
// anything else the exact text it fails with.
::testing::AssertionResult ends_as(const platform::Status& result, const std::string& expected) {
  if (expected.empty()) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the build failed: " << result.error();
  }
  if (result) return ::testing::AssertionFailure() << "the build succeeded, where it should fail with: " << expected;
  if (result.error() != expected)
    return ::testing::AssertionFailure() << "the build failed with: " << result.error() << "\nnot with: " << expected;
  return ::testing::AssertionSuccess();
}

// The build's edge cases: output lines as the build step takes them, how the
// build ends, which node runs and what reaches its environment.
TEST(FrontendBuild, EdgeCases) {
  static const struct {
    const char* name;
    std::string out, err, end;
    std::string result;  // empty: success
    std::vector<std::string> log;
    std::string detail;
    std::function<void(BuildWorld&)> arrange = {};
  } kCases[] = {
      {"coloured error line", "compiling\n\x1b[31mError: boom\x1b[0m\n", "", "exit 1",
       "The frontend build failed (exit 1). " + kNotRestarted + " Error: boom",
       {"build: compiling", "build: Error: boom"}, "Error: boom"},
      {"no error line", "step one\nstep two\n", "", "exit 2", "The frontend build failed (exit 2). " + kNotRestarted,
       {"build: step one", "build: step two"}, "step two"},
      {"blank and escape-only lines", "  \n\x1b[2K\x1b[1G\n\t\r\nreal line\n\x1b[0m\n\xe3\x80\x80\n", "", "exit 0", "",
       {"build: real line"}, "real line"},
      {"failed in any case, the later error line wins", "eRRor early\nnothing\nBuild FaIlEd late\nok\n", "", "exit 1",
       "The frontend build failed (exit 1). " + kNotRestarted + " Build FaIlEd late",
       {"build: eRRor early", "build: nothing", "build: Build FaIlEd late", "build: ok"}, "ok"},
      {"error output counts", "", "npm error Missing script: \"build\"\n", "exit 1",
       "The frontend build failed (exit 1). " + kNotRestarted + " npm error Missing script: \"build\"",
       {"build: npm error Missing script: \"build\""}, "npm error Missing script: \"build\""},
      {"other escapes, CR LF and a last line without LF", "\x1b(Bplain\x1b\r\n  last  ", "", "exit 0", "",
       {"build: (Bplain", "build: last"}, "last"},
      // Bytes that are not UTF-8 are replaced, and reading goes on.
      {"a line that is not UTF-8", "ok\n\xff\xfe\nafter\n", "", "exit 0", "",
       {"build: ok", "build: \uFFFD\uFFFD", "build: after"}, "after"},
      {"ended by a signal", "working\n", "", "kill -9 $$", "The frontend build failed (exit ?). " + kNotRestarted,
       {"build: working"}, "working"},
      {"secrets stay out of the build's environment", "", "",
       "/usr/bin/grep -q -e BuildToken -e my_api_key_2 -e DB_PASSWORD -e X_Authorization -e client_secret_id -e ODD "
       "-e NEXT_TELEMETRY_DISABLED=0 ../node-env.txt && exit 7; "
       "/usr/bin/grep -q '^PATH=/' ../node-env.txt && /usr/bin/grep -qx 'PLAIN=keep me' ../node-env.txt && "
       "/usr/bin/grep -qx NEXT_TELEMETRY_DISABLED=1 ../node-env.txt && /usr/bin/grep -qx NPM_CONFIG_UPDATE_NOTIFIER=false ../node-env.txt",
       "", {}, "npm run build",
       [](BuildWorld& b) {
         b.in.environment = {"PATH=" + b.bin.string(), "BuildToken=t1", "my_api_key_2=k2", "DB_PASSWORD=p",
                             "X_Authorization=a", "client_secret_id=s", "HOME=/home/ada", "PLAIN=keep me",
                             "NEXT_TELEMETRY_DISABLED=0", std::string("ODD\xff_TOKEN=x")};
       }},
      {"node a folder in the first PATH entry", "built\n", "", "exit 0", "", {"build: built"}, "built",
       [](BuildWorld& b) {
         fs::create_directories(b.tmp.path() / "first" / "node");
         b.in.path = (b.tmp.path() / "first").string() + ":" + b.bin.string();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildWorld b;
    b.node(c.out, c.err, c.end);
    if (c.arrange) c.arrange(b);
    auto result = b.build();
    EXPECT_TRUE(ends_as(result, c.result));
    EXPECT_EQ(b.log(), c.log);
    json s = b.splash();
    EXPECT_EQ(s["step"], 1);
    EXPECT_EQ(s["label"], "Building");
    EXPECT_EQ(s["detail"], c.detail);
  }
}

TEST(FrontendBuild, RunsNpmInTheFrontEnd) {
  BuildWorld b;
  b.node("");
  ASSERT_TRUE(b.build());
  EXPECT_EQ(read_file(b.code / "node-args.txt"),
            (b.bin / "node_modules" / "npm" / "bin" / "npm-cli.js").string() + "\nrun\nbuild\n" +
                (b.code / "frontend-v2").string() + "\n");
}

// Which node and npm the build finds, and the texts when it finds none.
TEST(FrontendBuild, FindsNodeAndNpm) {
  const std::string kNoNode = "Node.js was not found on PATH. Nothing was stopped.";
  const std::string kMissing = "The frontend dependencies or npm are missing. Nothing was stopped.";
  static const struct {
    const char* name;
    std::function<void(BuildWorld&)> arrange;
    std::string result;  // empty: success
  } kCases[] = {
      {"node not executable in the first PATH entry",
       [](BuildWorld& b) {
         write_file(b.tmp.path() / "first" / "node", "#!/bin/sh\nexit 9\n");
         b.in.path = (b.tmp.path() / "first").string() + ":" + b.bin.string();
       },
       ""},
      {"PATH not set", [](BuildWorld& b) { b.in.path.reset(); }, kNoNode},
      {"no node on PATH", [](BuildWorld& b) { b.in.path = "/nonexistent:" + b.tmp.path().string(); }, kNoNode},
      {"empty and relative entries are not the current folder",
       [](BuildWorld& b) {
         b.in.path = ":.:bin";
         ASSERT_EQ(::chdir(b.tmp.path().c_str()), 0);
       },
       kNoNode},
      {"npm in Node's release layout",
       [](BuildWorld& b) {
         fs::remove_all(b.bin / "node_modules");
         write_file(b.tmp.path() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
       },
       ""},
      {"no npm entry script", [](BuildWorld& b) { fs::remove_all(b.bin / "node_modules"); },
       fs::exists("/usr/share/nodejs/npm/bin/npm-cli.js") ? "" : kMissing},
      {"no next package", [](BuildWorld& b) { fs::remove_all(b.code / "frontend-v2" / "node_modules"); }, kMissing},
      {"next a file", [](BuildWorld& b) {
         fs::remove(b.code / "frontend-v2" / "node_modules" / "next");
         write_file(b.code / "frontend-v2" / "node_modules" / "next", "");
       },
       kMissing},
      {"node that cannot start", [](BuildWorld& b) { write_file(b.bin / "node", "#!/nonexistent/sh\n", true); },
       "The build could not start (No such file or directory). Nothing was stopped."},
  };
  const fs::path cwd = fs::current_path();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildWorld b;
    b.node("built\n");
    c.arrange(b);
    auto result = b.build();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_TRUE(ends_as(result, c.result));
  }
}

TEST(FrontendBuild, StripsEscapeSequences) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"\x1b[1;31mred\x1b[0m", "red"},   {"a\x1b[", "a"},         {"a\x1b[12;3", "a"},
      {"\x1b]0;title\x07x", "]0;title\x07x"}, {"end\x1b", "end"}, {"\x1b\x1b[Kx", "x"},
      {"no escapes", "no escapes"},
  };
  for (const auto& c : kCases) EXPECT_EQ(strip_escape_sequences(c.in), c.out) << c.in;
}

// A reader whose receiver has gone keeps draining its pipe, so the build
// never blocks on a full pipe, and ends with it.
TEST(FrontendBuild, ReaderDrainsAPipeNobodyReceives) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto channel = std::make_shared<LineChannel>();
  channel->receiver_gone = true;
  std::thread reader(forward_output_lines, fds[0], -1, LineSender(channel));
  std::string line(1000, 'x');
  line += '\n';
  for (int i = 0; i < 200; ++i) ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
  ::close(fds[1]);
  reader.join();
  EXPECT_TRUE(channel->lines.empty());
  EXPECT_FALSE(receive_line_for(*channel, std::nullopt).line);  // every sender is gone
}

// Output that is not UTF-8 (random bytes, a Latin-1 line) among valid lines:
// every line is read, the bad bytes replaced, and the exit code alone decides.
// More follows than a pipe holds, so a build that checks its writes would
// fail on a pipe closed under it, and one that does not would lose the rest.
TEST(FrontendBuild, OutputThatIsNotUtf8) {
  std::mt19937 random(28);
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>(random() & 0xff);
  const std::string later = "i=0; while [ $i -lt 1500 ]; do echo \"later line $i " + std::string(80, '.') +
                            "\"; i=$((i+1)); done; echo 'Error: the last word'; ";
  static const struct {
    const char* end;
    std::string result;  // empty: success
  } kCases[] = {
      {"exit 0", ""},
      {"exit 4", "The frontend build failed (exit 4). " + kNotRestarted + " Error: the last word"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.end);
    BuildWorld b;
    b.node("first\n" + noise + "\ncaf\xe9 au lait\n", "", later + c.end);
    auto result = b.build();
    EXPECT_TRUE(ends_as(result, c.result));
    auto log = b.log();
    ASSERT_GE(log.size(), 1502u);
    EXPECT_EQ(log.front(), "build: first");
    EXPECT_NE(std::find(log.begin(), log.end(), "build: caf\uFFFD au lait"), log.end());
    EXPECT_EQ(log[log.size() - 2], "build: later line 1499 " + std::string(80, '.'));
    EXPECT_EQ(log.back(), "build: Error: the last word");
    for (const auto& line : log) EXPECT_TRUE(is_valid_utf8(line)) << line;
  }
}

// Kills every process working in `folder` (a test's own temporary folder),
// until none is left or a minute has passed.
void kill_processes_in(const fs::path& folder) {
  for (int pass = 0; pass < 600; ++pass) {
    bool found = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code cwd_error;
      if (fs::read_symlink(entry.path() / "cwd", cwd_error) != folder) continue;
      found = true;
      ::kill(std::stoi(name), SIGKILL);
    }
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A build that leaves a process holding its output ends when its own process
// does: what is already there is read for a short while, then the exit code
// decides. The process left behind is killed by the test.
TEST(FrontendBuild, EndsWithItsProcessWhateverHoldsItsOutput) {
  using namespace std::chrono_literals;
  static const struct {
    const char* name;
    const char* daemon;
    const char* end;
    std::string result;  // empty: success
  } kCases[] = {
      {"a quiet daemon", "/bin/sleep 300 &", "exit 0", ""},
      {"a daemon that keeps talking", "( while :; do echo tick; /bin/sleep 0.05; done ) &", "exit 5",
       "The frontend build failed (exit 5). " + kNotRestarted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildWorld b;
    b.in.output_grace = 300ms;
    b.node("", "", std::string(c.daemon) + "\necho built\n" + c.end);
    std::promise<platform::Status> done;
    auto ended = done.get_future();
    std::thread build([&] { done.set_value(b.build()); });
    // Generous: the build ends a fraction of a second after its process.
    const bool in_time = ended.wait_for(60s) == std::future_status::ready;
    // The daemon works in the front end's folder, as the build did.
    kill_processes_in(b.code / "frontend-v2");
    build.join();
    ASSERT_TRUE(in_time) << "the build waited for its daemon";
    auto result = ended.get();
    EXPECT_TRUE(ends_as(result, c.result));
    auto log = b.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "build: built"), log.end());
  }
}

// ---- Output that is not small ----------------------------------------------

// The splitter holds at most the limit of a line, whatever the stream brings,
// and cuts a line only between UTF-8 characters.
TEST(BuildOutputBounds, SplitterKeepsAtMostTheFirstBytesOfALine) {
  constexpr std::size_t kLimit = kBuildLineBytes;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"long line, then a short one", std::string(kLimit + 5000, 'x') + "\nnext\n",
       {std::string(kLimit, 'x'), "next"}},
      {"exactly the limit with CR LF", std::string(kLimit, 'y') + "\r\nz\r\n", {std::string(kLimit, 'y'), "z"}},
      {"the limit less one with CR LF", std::string(kLimit - 1, 'y') + "\r\n", {std::string(kLimit - 1, 'y')}},
      {"a character cut in two is left out", "ab" + repeat(euro, kLimit / 3 + 10) + "\nb",
       {"ab" + repeat(euro, (kLimit - 2) / 3), "b"}},
      {"a long last line without LF", std::string(3 * kLimit, 'w'), {std::string(kLimit, 'w')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LineSplitter splitter(kLimit);
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < c.stream.size(); at += 8192) {
      splitter.feed(std::string_view(c.stream).substr(at, 8192), on_line);
      ASSERT_LE(splitter.held(), kLimit);
    }
    splitter.finish(on_line);
    EXPECT_EQ(lines, c.lines);
  }

  // A 200 MB line without a line feed, as the readers see it: never more
  // than the limit held, one line of the limit given.
  platform::LineSplitter splitter(kLimit);
  const std::string chunk(8192, 'x');
  std::size_t most_held = 0, lines = 0, longest = 0;
  auto on_line = [&](std::string_view line) {
    ++lines;
    longest = std::max(longest, line.size());
  };
  for (std::size_t fed = 0; fed < 200'000'000; fed += chunk.size()) {
    splitter.feed(chunk, on_line);
    most_held = std::max(most_held, splitter.held());
  }
  splitter.finish(on_line);
  EXPECT_EQ(most_held, kLimit);
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(longest, kLimit);
}

// A channel whose receiver is slow holds at most its capacity: the sender
// waits for room, and every line still arrives, in order.
TEST(BuildOutputBounds, ChannelHoldsAtMostItsCapacity) {
  auto channel = std::make_shared<LineChannel>();
  constexpr int kLines = 3000;
  std::atomic<bool> sent_all{false};
  std::thread sender([&, s = LineSender(channel)]() mutable {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(s.send(std::to_string(i) + std::string(1000, '.')));
    sent_all = true;
  });
  // Nothing is received until the sender has sent everything or waits.
  {
    std::unique_lock hold(channel->lock);
    channel->changed.wait(hold, [&] { return sent_all.load() || channel->waiting_senders > 0; });
    EXPECT_FALSE(sent_all.load()) << "3 MB of lines went into the channel at once";
    EXPECT_LE(channel->bytes, kLineChannelBytes);
  }
  for (int i = 0; i < kLines; ++i) {
    auto line = receive_line_for(*channel, std::nullopt).line;
    ASSERT_TRUE(line);
    ASSERT_EQ(line->substr(0, line->find('.')), std::to_string(i));
  }
  sender.join();
  EXPECT_FALSE(receive_line_for(*channel, std::nullopt).line);
  EXPECT_LE(channel->peak_bytes, kLineChannelBytes);
  EXPECT_EQ(channel->bytes, 0u);
}

// The detail goes out at most once per interval; the newest waiting detail
// wins and the last one is never lost.
TEST(BuildOutputBounds, DetailPace) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> sent;
  DetailPace pace(100ms, [&] { return now; }, [&](const std::string& d) { sent.push_back(d); });
  struct Step {
    std::chrono::milliseconds at;
    std::string offer;  // empty: a tick
  };
  // b gives way to c, which goes when its time has come; d gives way to e,
  // which goes at once, its time having come; f waits.
  const Step steps[] = {{0ms, "a"},  {10ms, "b"},  {20ms, "c"},  {50ms, ""},  {100ms, ""}, {101ms, ""},
                        {150ms, "d"}, {199ms, ""}, {230ms, "e"}, {260ms, "f"}};
  for (const auto& step : steps) {
    now = std::chrono::steady_clock::time_point(step.at);
    if (step.offer.empty())
      pace.tick();
    else
      pace.offer(step.offer);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "c", "e"}));
  ASSERT_TRUE(pace.due_in());
  EXPECT_EQ(*pace.due_in(), 70ms);
  pace.flush();
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "c", "e", "f"}));
  EXPECT_FALSE(pace.due_in());
}

// A build printing one 200 MB line without a line feed and then 10 MB of
// 1 KB lines (ten times what the channel holds; every line costs a log
// write, so more would only slow the test): the channel never holds more
// than its capacity, the shell log and the detail get cut lines, the windows
// get a handful of updates (the pace's clock stands still here) and the last
// line is the last detail.
TEST(BuildOutputBounds, FloodAndEndlessLine) {
  BuildWorld b;
  b.w.add_window("flow");
  b.node("", "",
         "/usr/bin/head -c 200000000 /dev/zero | /usr/bin/tr '\\0' L\n"
         "printf '\\n'\n"
         "/usr/bin/yes \"$(/usr/bin/head -c 1023 /dev/zero | /usr/bin/tr '\\0' f)\" | /usr/bin/head -n 10000\n"
         "echo 'Error: out of patience'\n"
         "exit 3");
  const auto frozen = std::chrono::steady_clock::now();
  b.in.now = [frozen] { return frozen; };
  std::size_t peak = 0;
  b.in.channel_peak_bytes = &peak;
  auto result = b.build();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The frontend build failed (exit 3). " + kNotRestarted + " Error: out of patience");
  EXPECT_LE(peak, kLineChannelBytes);

  // The log rotated on the way; its current file ends with the last lines.
  auto log = b.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), "build: Error: out of patience");
  EXPECT_EQ(log[log.size() - 2], "build: " + std::string(1023, 'f'));
  std::string earlier = read_file(b.w.app.shell->project_dir / "logs" / "desktop-shell.log.1");
  EXPECT_NE(earlier.find(std::string(1023, 'f')), std::string::npos);

  b.w.p.run_pending();
  std::vector<std::string> details;
  for (const auto& e : b.w.p.emitted())
    if (e.window == "flow" && e.event == "desktop:splash") details.push_back(e.payload["detail"].get<std::string>());
  // The first step, the first line at once (cut to 2000 characters), the
  // last line when the build ended.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0], "npm run build");
  EXPECT_EQ(details[1], std::string(kReportTextChars, 'L'));
  EXPECT_EQ(details[2], "Error: out of patience");
}

// The program's end kills the build's whole group, grandchildren included;
// a group released before that is left alone.
TEST(BuildProcess, GroupEndsWithTheProgram) {
  auto start = [](const std::string& script) {
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.dies_with_starter = true;
    auto child = platform::spawn_child(command);
    EXPECT_TRUE(child) << child.error();
    return *child;
  };
  auto first_line = [](int fd) {
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
    return text;
  };
  // A grandchild that outlives its parent's end unless its group is killed;
  // it says its id once it runs.
  const std::string script = "/bin/sleep 300 & echo $!; wait";
  platform::ChildProcess ended = start(script), kept = start(script);
  const pid_t grandchild = std::stoi(first_line(ended.stdout_fd));
  const pid_t kept_grandchild = std::stoi(first_line(kept.stdout_fd));
  platform::end_group_with_program(ended.pid);
  platform::end_group_with_program(kept.pid);
  platform::release_group(kept.pid);

  platform::end_program_groups();
  int status = platform::wait_child(ended.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The grandchild went with the same signal: its output (shared with its
  // parent) ends once both are gone.
  pollfd out{ended.stdout_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&out, 1, 60'000), 1) << "the grandchild " << grandchild << " still runs";
  char c;
  EXPECT_EQ(::read(ended.stdout_fd, &c, 1), 0);

  EXPECT_EQ(::kill(kept.pid, 0), 0) << "a released group is left alone";
  EXPECT_EQ(::kill(kept_grandchild, 0), 0);
  ::kill(-kept.pid, SIGKILL);
  (void)platform::wait_child(kept.pid);
  for (int fd : {ended.stdout_fd, ended.stderr_fd, kept.stdout_fd, kept.stderr_fd}) ::close(fd);
}

// Should the shell die, the build it started dies with it: the child is
// killed when the thread that started it ends.
TEST(BuildProcess, ChildDiesWithItsStarter) {
  platform::ChildProcess child;
  std::thread([&] {
    platform::ChildCommand command;
    command.program = "/bin/sleep";
    command.args = {"300"};
    command.dies_with_starter = true;
    auto started = platform::spawn_child(command);
    ASSERT_TRUE(started) << started.error();
    child = *started;
  }).join();
  ASSERT_GT(child.pid, 0);
  int status = platform::wait_child(child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(child.stdout_fd);
  ::close(child.stderr_fd);
}

}  // namespace
}  // namespace vorq
