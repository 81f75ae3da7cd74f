#include "features/boot/boot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/setup.h"
#include "core/desktop_state.h"
#include "core/splash_state.h"
#include "platform/child_process.h"
#include "support/headless_platform.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using testing::HeadlessPlatform;
using testing::TempDir;

// The failed splash's title for a boot that began but did not reach its end.
const std::string kUnfinished = "VorqAgent didn't finish starting";

struct Opening {
  std::string address, token;
};

// A boot whose workspace opening and update check are scripted.
struct BootFixture {
  HeadlessPlatform p;
  App app{p, {}, std::make_unique<Shell>(), std::make_unique<Companion>(), std::make_unique<Web>()};
  std::vector<Opening> openings;
  std::vector<platform::Status> opening_results;  // used in order; then success
  BootUpdateResult update;
  BootServices services = default_boot_services();
  std::vector<std::string> preparation;  // "prepare" and "drop", in order

  BootFixture() {
    hosted_mode = false;
    boot_running = false;
    boot_failed = false;
    app.shell->splash_state = initial_splash_state("boot", "Starting backend", 4);
    services.open_workspace = [this](App&, const std::string& address, const std::string& token,
                                     BootClock::time_point) -> platform::Status {
      openings.push_back({address, token});
      if (openings.size() <= opening_results.size()) return opening_results[openings.size() - 1];
      return {};
    };
    services.update_check = [this](App&) { return update; };
    services.prepare_workspace = [this](App&) { preparation.push_back("prepare"); };
    services.drop_workspace_preparation = [this](App&) { preparation.push_back("drop"); };
  }
  ~BootFixture() {
    hosted_mode = false;
    boot_running = false;
    boot_failed = false;
  }
  json splash() {
    std::lock_guard hold(app.shell->splash_lock);
    return app.shell->splash_state;
  }
  // Runs a boot to its end; gives what it printed to the error output.
  std::string run_boot() {
    ::testing::internal::CaptureStderr();
    run_boot_with(app, services);
    return ::testing::internal::GetCapturedStderr();
  }
  // The boot has ended in failure, and its splash says so with `title` and
  // `error` and no longer shows it running.
  ::testing::AssertionResult failed_with(const std::string& title, const std::string& error) {
    json s = splash();
    std::string wrong;
    if (boot_running) wrong += "the boot still counts as running; ";
    if (!boot_failed) wrong += "the boot does not count as failed; ";
    if (s["title"] != title) wrong += "the title is not \"" + title + "\"; ";
    if (s["error"] != error) wrong += "the error is not \"" + error + "\"; ";
    if (s["running"] != false) wrong += "the splash shows it running; ";
    if (wrong.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << "splash: " << s.dump();
  }
  // Hands each line of `bytes`, read as the host's standard output, to the
  // boot's report handling.
  LocalBoot feed(const std::string& bytes) {
    LocalBoot boot{BootClock::now(), {}, std::nullopt, false};
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    platform::read_lines(fds[0], [&](std::string_view line) { handle_host_report(app, boot, line, services); });
    writer.join();
    close(fds[0]);
    return boot;
  }
};

TEST(ReportLoop, SessionReadyAndFailedReports) {
  static const struct {
    const char* name;
    std::string output;
    std::vector<std::pair<std::string, std::string>> openings;  // address, token
    bool opened;
    std::optional<std::string> failure_detail;
  } kCases[] = {
      {"session then ready opens the default workspace with the token",
       "{\"event\":\"session\",\"value\":\"tok\"}\n{\"event\":\"ready\"}\n",
       {{"http://127.0.0.1:3010/assistant/", "tok"}}, true, std::nullopt},
      {"ready names its own address", "{\"event\":\"ready\",\"url\":\"http://127.0.0.1:4000/x/\"}\n",
       {{"http://127.0.0.1:4000/x/", ""}}, true, std::nullopt},
      {"an empty url is passed on unchanged", "{\"event\":\"ready\",\"url\":\"\"}\n", {{"", ""}}, true, std::nullopt},
      {"a url that is not text means the default", "{\"event\":\"ready\",\"url\":5}\n",
       {{"http://127.0.0.1:3010/assistant/", ""}}, true, std::nullopt},
      {"a session without text keeps the token",
       "{\"event\":\"session\",\"value\":\"a\"}\n{\"event\":\"session\"}\n{\"event\":\"session\",\"value\":7}\n"
       "{\"event\":\"ready\"}\n",
       {{"http://127.0.0.1:3010/assistant/", "a"}}, true, std::nullopt},
      {"an empty session value replaces the token",
       "{\"event\":\"session\",\"value\":\"a\"}\n{\"event\":\"session\",\"value\":\"\"}\n{\"event\":\"ready\"}\n",
       {{"http://127.0.0.1:3010/assistant/", ""}}, true, std::nullopt},
      {"the last line needs no line feed, spaces and CR are fine",
       "  {\"event\":\"session\",\"value\":\"t\"}  \r\n{\"event\":\"ready\"}",
       {{"http://127.0.0.1:3010/assistant/", "t"}}, true, std::nullopt},
      {"text after the value ignores the line",
       "{\"event\":\"session\",\"value\":\"t\"} x\n{\"event\":\"ready\"}{}\n", {}, false, std::nullopt},
      {"failed stores its detail", "{\"event\":\"failed\",\"detail\":\"Port busy.\"}\n", {}, false, "Port busy."},
      {"failed with an empty detail", "{\"event\":\"failed\",\"detail\":\"\"}\n", {}, false, ""},
      {"failed without a detail clears it",
       "{\"event\":\"failed\",\"detail\":\"x\"}\n{\"event\":\"failed\",\"detail\":1}\n", {}, false, std::nullopt},
      {"failed, then a ready that opens", "{\"event\":\"failed\",\"detail\":\"x\"}\n{\"event\":\"ready\"}\n",
       {{"http://127.0.0.1:3010/assistant/", ""}}, true, "x"},
      {"lines that are not JSON, or not valid UTF-8, are skipped",
       "hello\n\n{\"event\":\"session\",\"value\":\"bad\xff\"}\n\xef\xbb\xbf{\"event\":\"session\",\"value\":\"bom\"}\n"
       "{\"event\":\"session\",\"value\":\"good\"}\n{\"event\":\"ready\"}\n",
       {{"http://127.0.0.1:3010/assistant/", "good"}}, true, std::nullopt},
      {"a huge line is read whole and ignored",
       std::string(3'000'000, 'x') + "\n{\"event\":\"ready\"}\n", {{"http://127.0.0.1:3010/assistant/", ""}}, true,
       std::nullopt},
      {"a deeply nested value is ignored", std::string(100'000, '[') + "\n{\"event\":\"ready\"}\n",
       {{"http://127.0.0.1:3010/assistant/", ""}}, true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BootFixture f;
    LocalBoot boot = f.feed(c.output);
    ASSERT_EQ(f.openings.size(), c.openings.size());
    for (std::size_t i = 0; i < c.openings.size(); ++i) {
      EXPECT_EQ(f.openings[i].address, c.openings[i].first);
      EXPECT_EQ(f.openings[i].token, c.openings[i].second);
    }
    EXPECT_EQ(boot.opened, c.opened);
    EXPECT_EQ(boot.failure_detail, c.failure_detail);
  }
}

TEST(ReportLoop, FailedOpeningKeepsTheErrorAndSpendsTheToken) {
  BootFixture f;
  f.opening_results = {platform::fail("The workspace address was not accepted."),
                       platform::fail("The workspace did not finish loading. Please try again.")};
  LocalBoot boot = f.feed(
      "{\"event\":\"session\",\"value\":\"tok\"}\n{\"event\":\"ready\",\"url\":\"\"}\n{\"event\":\"ready\"}\n"
      "{\"event\":\"session\",\"value\":\"new\"}\n{\"event\":\"ready\"}\n");
  ASSERT_EQ(f.openings.size(), 3u);
  EXPECT_EQ(f.openings[0].token, "tok");
  EXPECT_EQ(f.openings[1].token, "");  // spent by the failed opening
  EXPECT_EQ(f.openings[2].token, "new");
  EXPECT_TRUE(boot.opened);
  EXPECT_EQ(boot.failure_detail, "The workspace did not finish loading. Please try again.");
  EXPECT_TRUE(boot.token.empty());
}

TEST(ReportLoop, ReportsReachTheSplashButSessionsDoNot) {
  BootFixture f;
  ::testing::internal::CaptureStderr();
  f.feed(
      "{\"event\":\"session\",\"value\":\"secret\",\"title\":\"Hidden\",\"phase\":\"restoring\"}\n"
      "{\"event\":\"status\",\"phase\":\"starting\",\"title\":\"Starting up\",\"detail\":\"D\",\"progress\":0.3}\n");
  json s = f.splash();
  EXPECT_EQ(s["step"], 2);
  EXPECT_EQ(s["title"], "Starting up");
  EXPECT_EQ(s["progress"], 0.3);
  f.feed("42\n");  // not an object: still a plain progress report
  EXPECT_EQ(f.splash()["detail"], "");
  f.feed("{\"event\":\"ready\",\"title\":\"Opening\"}\n");
  EXPECT_EQ(f.splash()["step"], 4);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "desktop: Starting up\ndesktop: Opening\n");
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

TEST(ReportLoop, ExitDetail) {
  static const struct {
    const char* name;
    std::optional<std::string> failure_detail;
    std::string last_stderr, expect;
  } kCases[] = {
      {"the host's own detail wins", "Port busy.", "Traceback", "Port busy."},
      {"even when it is empty", "", "Traceback", ""},
      {"else the last error line", std::nullopt, "ImportError: x", "ImportError: x"},
      {"else the fixed sentence", std::nullopt, "", "The desktop host exited before the workspace was ready."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalBoot boot{BootClock::now(), {}, c.failure_detail, false};
    EXPECT_EQ(exit_failure_detail(boot, c.last_stderr), c.expect);
  }
}

TEST(HostStderr, RedactsAndCuts) {
  const std::string euro_300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  static const struct {
    const char* name;
    std::string line, expect;
  } kCases[] = {
      {"trimmed, upper-case key, rest dropped", "  loading API_KEY=abc123 and more  ", "loading API_KEY=[redacted]"},
      {"inside a longer word", "token_key=zzz", "token_key=[redacted]"},
      {"mixed case, first occurrence", "kEy=1 key=2", "kEy=[redacted]"},
      {"no key", "\tplain text\u00a0", "plain text"},
      {"key without equals sign", "monkey business", "monkey business"},
      {"cut at 280 characters", std::string(300, 'a'), std::string(280, 'a')},
      {"characters, not bytes", euro_300, euro_300.substr(0, 280 * 3)},
      {"the marker can be cut off", std::string(275, 'b') + "key=secret",
       std::string(275, 'b') + "key=[" },
      {"white space only", " \t ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_host_line(c.line), c.expect);
  }
}

TEST(HostStderr, EchoesLinesAndGivesTheLastOne) {
  EXPECT_EQ(read_host_stderr(-1), "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text = "first\n   \nsecret api_key=1\nbad \xff line\n\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  ::testing::internal::CaptureStderr();
  std::string last = read_host_stderr(fds[0]);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(last, "secret api_key=[redacted]");
  EXPECT_EQ(err, "desktop host: first\ndesktop host: secret api_key=[redacted]\n");
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the reader closes its stream";
}

TEST(HostCommand, InterpreterAndEnvironment) {
  TempDir tmp;
  fs::path code = tmp.path() / "code", project = tmp.path() / "my project";
  fs::create_directories(project / ".venv" / "bin" / "python");  // a folder does not count
  platform::ChildCommand c = desktop_host_command(code, project);
  EXPECT_EQ(c.program, "python3");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-m", "launcher.desktop_host", "--project", project.string()}));
  EXPECT_EQ(c.cwd, code);
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{
                       {"PYTHONIOENCODING", "utf-8"}, {"PYTHONPATH", code.string()}, {"PYTHONUNBUFFERED", "1"}}));
  fs::remove(project / ".venv" / "bin" / "python");
  std::ofstream(project / ".venv" / "bin" / "python") << "";
  EXPECT_EQ(desktop_host_command(code, project).program, (project / ".venv" / "bin" / "python").string());
}

// ---- Whole boots -------------------------------------------------------------

// Runs the test in a code folder (found as the current folder) with a project
// whose .venv/bin/python is the given shell script.
struct LocalBootFixture : BootFixture {
  TempDir tmp;
  fs::path code = tmp.path() / "code";
  fs::path project = tmp.path() / "project";
  fs::path old_cwd = fs::current_path();

  LocalBootFixture() {
    fs::create_directories(code / "launcher");
    std::ofstream(code / "main.py") << "";
    std::ofstream(code / "launcher" / "desktop_host.py") << "";
    fs::create_directories(project / ".venv" / "bin");
    fs::current_path(code);
    app.args = {"--project", project.string()};
  }
  ~LocalBootFixture() { fs::current_path(old_cwd); }
  void host_script(const std::string& body, mode_t mode = 0755) {
    fs::path python = project / ".venv" / "bin" / "python";
    std::ofstream(python) << "#!/bin/sh\n" << body;
    chmod(python.c_str(), mode);
  }
  std::string read(const std::string& name) {
    std::ifstream in(project / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(Boot, RealHostReachesReadyInItsOwnSession) {
  LocalBootFixture f;
  f.host_script(
      "p=\"$4\"\n"
      "printf '%s\\n' \"$@\" > \"$p/args\"\n"
      "pwd > \"$p/cwd\"\n"
      "echo \"$PYTHONPATH|$PYTHONUNBUFFERED|$PYTHONIOENCODING\" > \"$p/env\"\n"
      "readlink /proc/$$/fd/0 > \"$p/stdin\"\n"
      "awk '{print $6}' /proc/$$/stat > \"$p/session\"; echo $$ > \"$p/pid\"\n"
      "ls -l /proc/$$/fd > \"$p/fds\"\n"
      "echo '  loading API_KEY=abc more  ' >&2\n"
      "echo '{\"event\":\"session\",\"value\":\"tok\"}'\n"
      "echo '{\"event\":\"status\",\"phase\":\"restoring\",\"title\":\"Restoring\"}'\n"
      "echo '{\"event\":\"ready\"}'\n");
  // A descriptor some other thread opened without close-on-exec.
  std::ofstream(f.project / "leaked-marker") << "";
  int leaked = ::open((f.project / "leaked-marker").c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::string err = f.run_boot();
  ::close(leaked);

  EXPECT_EQ(f.read("fds").find("leaked-marker"), std::string::npos) << f.read("fds");
  ASSERT_EQ(f.openings.size(), 1u);
  EXPECT_EQ(f.openings[0].address, "http://127.0.0.1:3010/assistant/");
  EXPECT_EQ(f.openings[0].token, "tok");
  EXPECT_TRUE(boot_running);
  EXPECT_FALSE(boot_failed);
  EXPECT_EQ(f.read("args"), "-m\nlauncher.desktop_host\n--project\n" + f.project.string() + "\n");
  EXPECT_EQ(f.read("cwd"), f.code.string() + "\n");
  EXPECT_EQ(f.read("env"), f.code.string() + "|1|utf-8\n");
  EXPECT_EQ(f.read("stdin"), "/dev/null\n");
  EXPECT_EQ(f.read("session"), f.read("pid"));
  EXPECT_NE(err.find("desktop host: loading API_KEY=[redacted]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("desktop: Restoring\n"), std::string::npos) << err;
  EXPECT_EQ(f.splash()["step"], 4);
}

TEST(Boot, HostThatExitsEarlyFailsWithItsLastErrorLine) {
  LocalBootFixture f;
  f.host_script(
      "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
      "echo 'Traceback (most recent call last):' >&2\n"
      "echo 'ModuleNotFoundError: No module named x' >&2\n"
      "exit 1\n");
  f.run_boot();
  EXPECT_TRUE(f.openings.empty());
  EXPECT_TRUE(f.failed_with(kUnfinished, "ModuleNotFoundError: No module named x"));
}

TEST(Boot, LocalFailuresBeforeTheReportLoop) {
  static const struct {
    const char* name;
    bool code_folder;
    mode_t script_mode;
    std::string title;
    std::string error;
  } kCases[] = {
      {"no assistant code", false, 0755, kUnfinished,
       "The desktop app could not find the assistant on this PC."},
      {"the host cannot be started", true, 0644, "VorqAgent didn't start",
       "The desktop host could not start (Permission denied)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalBootFixture f;
    f.host_script("exit 0\n", c.script_mode);
    if (!c.code_folder) fs::remove(f.code / "main.py");
    run_boot_with(f.app, f.services);
    EXPECT_TRUE(f.failed_with(c.title, c.error));
  }
}

TEST(Boot, HostedFlow) {
  static const struct {
    const char* name;
    BootUpdateResult update;
    bool opens;
    const char* printed;
  } kCases[] = {
      {"opens the hosted page", {}, true, ""},
      {"an update check error is only printed", {BootUpdateResult::Kind::failed, "feed unreachable"}, true,
       "update check: feed unreachable\n"},
      {"an opening that fails", {}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BootFixture f;
    hosted_mode = true;
    f.update = c.update;
    if (!c.opens) f.opening_results = {platform::fail("anything")};
    EXPECT_EQ(f.run_boot(), c.printed);
    ASSERT_EQ(f.openings.size(), 1u);
    EXPECT_EQ(f.openings[0].address, "https://vorqagent.example/assistant/");
    EXPECT_EQ(f.openings[0].token, "");
    json s = f.splash();
    if (c.opens) {
      EXPECT_EQ(s["title"], "Opening Vorq");
      EXPECT_EQ(s["detail"], "Connecting to your account.");
      EXPECT_EQ(s["label"], "Connecting");
      EXPECT_EQ(s["progress"], 0.5);
      EXPECT_TRUE(boot_running);
      EXPECT_FALSE(boot_failed);
    } else {
      EXPECT_TRUE(f.failed_with("Vorq couldn't connect", "Check your internet connection, then try again."));
    }
  }
}

// The main window's web process is started while the boot waits, and a boot
// that ends without a main window lets it go: nothing is left running for a
// window that never came.
TEST(Boot, MainWindowPreparationIsLetGoUnlessTheWorkspaceOpened) {
  static const struct {
    const char* name;
    bool hosted;
    const char* host;  // local: the host script
    bool opening_fails;
    std::vector<std::string> expected;
  } kCases[] = {
      {"local, the workspace opens", false, "echo '{\"event\":\"ready\"}'\n", false, {"prepare"}},
      {"local, the host ends before ready", false, "exit 1\n", false, {"prepare", "drop"}},
      {"local, the opening fails", false, "echo '{\"event\":\"ready\"}'\n", true, {"prepare", "drop"}},
      {"local, no assistant code", false, nullptr, false, {"drop"}},
      {"hosted, the workspace opens", true, nullptr, false, {"prepare"}},
      {"hosted, the opening fails", true, nullptr, true, {"prepare", "drop"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalBootFixture f;
    hosted_mode = c.hosted;
    f.host_script(c.host ? c.host : "exit 0\n");
    if (!c.hosted && !c.host) fs::remove(f.code / "main.py");
    if (c.opening_fails) f.opening_results = {platform::fail("anything")};
    f.run_boot();
    EXPECT_EQ(f.preparation, c.expected);
  }
}

TEST(Boot, OnlyOneBootAtATimeAndNoneAfterSuccess) {
  BootFixture f;
  hosted_mode = true;
  boot_running = true;
  run_boot_with(f.app, f.services);
  EXPECT_TRUE(f.openings.empty());
  EXPECT_EQ(f.splash(), initial_splash_state("boot", "Starting backend", 4));
  // A retry after a failure runs a whole new boot, with boot_failed clear.
  boot_running = false;
  boot_failed = true;
  f.services.update_check = [](App&) {
    EXPECT_FALSE(boot_failed);
    EXPECT_TRUE(boot_running);
    return BootUpdateResult{};
  };
  run_boot_with(f.app, f.services);
  EXPECT_EQ(f.openings.size(), 1u);
}

// ---- Boots that once never ended ------------------------------------------

// The host scripts write the pid of what they leave running to "left"; the
// fixture ends it, whatever the test made of it.
struct StuckBootFixture : LocalBootFixture {
  StuckBootFixture() {
    using namespace std::chrono_literals;
    services.host_watch = platform::ChildWatchLimits{300ms, 300ms, 20ms};
    services.host_end_grace = 300ms;
  }
  ~StuckBootFixture() {
    if (pid_t pid = left(); pid > 0) ::kill(pid, SIGKILL);
  }
  // The pid in "left", or 0 where there is none yet.
  pid_t left() {
    pid_t pid = 0;
    std::ifstream(project / "left") >> pid;
    return pid;
  }
  // Runs a boot on a thread of its own, returned once the splash shows what
  // `reached` waits for (or a generous while has passed).
  std::thread boot_until(const std::function<bool(const json& splash)>& reached) {
    std::thread boot([this] { run_boot_with(app, services); });
    for (int i = 0; i < 6000 && !reached(splash()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return boot;
  }
};

// The host stops reporting in ways that used to hold the boot for as long as
// the host (or what it left) lived: each now ends in the failure the user
// can act on, within the watch limits (shortened here).
TEST(StuckBoots, EndInFailureOnceOutputEndsOrTheHostExits) {
  static const struct {
    const char* name;
    const char* script;
    std::string error;
  } kCases[] = {
      {"the host closes its output and runs on",
       "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
       "echo $$ > \"$4/left\"\n"
       "exec >&- 2>&-\n"
       "exec sleep 30\n",
       "The desktop host stopped reporting its progress before the workspace was ready."},
      {"the host exits and a process it left holds its output",
       "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
       "sleep 30 &\n"
       "echo $! > \"$4/left\"\n"
       "exit 3\n",
       "The desktop host exited before the workspace was ready."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StuckBootFixture f;
    f.host_script(c.script);
    f.run_boot();
    EXPECT_TRUE(f.failed_with(kUnfinished, c.error));
  }
}

// A host that closes its output and runs on has stopped reporting; it has
// not exited, and the splash says so. "Try again" then ends the old host's
// whole group (deaf to SIGTERM here) before the new host starts, instead of
// starting a second host beside it.
TEST(StuckBoots, HostThatStopsReportingIsEndedBeforeANewStart) {
  StuckBootFixture f;
  f.host_script(
      "echo $$ > \"$4/left\"\n"
      "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
      "trap '' TERM\n"
      "exec /bin/sleep 300 >&- 2>&-\n");
  f.run_boot();
  EXPECT_TRUE(f.failed_with(kUnfinished,
                            "The desktop host stopped reporting its progress before the workspace was ready."));
  pid_t old_host = f.left();
  ASSERT_GT(old_host, 0);
  EXPECT_EQ(::kill(old_host, 0), 0) << "the host runs on";

  // The new host notes whether anything of the old one's group is left.
  f.host_script(
      "if kill -0 -$(cat \"$4/left\") 2>/dev/null; then echo left; else echo gone; fi > \"$4/old-group\"\n"
      "echo '{\"event\":\"ready\"}'\n");
  f.run_boot();
  EXPECT_EQ(f.read("old-group"), "gone\n");
  EXPECT_EQ(f.openings.size(), 1u);
  EXPECT_TRUE(boot_running);
  EXPECT_FALSE(boot_failed);
  // Its id may belong to another process by now.
  if (f.read("old-group") == "gone\n") fs::remove(f.project / "left");
}

// A host that reports `failed` and stays: the failed splash shows, and "Try
// again" (a new boot request) ends that host and runs a whole new boot.
TEST(StuckBoots, TryAgainAfterAFailedHostThatStays) {
  StuckBootFixture f;
  f.host_script(
      "echo $$ > \"$4/left\"\n"
      "echo '{\"event\":\"failed\",\"title\":\"Database locked\",\"detail\":\"Close the other copy.\"}'\n"
      "exec sleep 30\n");
  ::testing::internal::CaptureStderr();
  std::thread first = f.boot_until([](const json& s) { return s["error"].is_string(); });
  json failed = f.splash();
  EXPECT_EQ(failed["title"], "Database locked");
  EXPECT_EQ(failed["error"], "Close the other copy.");
  pid_t old_host = f.left();
  ASSERT_GT(old_host, 0);

  f.host_script(
      "echo '{\"event\":\"session\",\"value\":\"tok\"}'\n"
      "echo '{\"event\":\"ready\"}'\n");
  run_boot_with(f.app, f.services);
  first.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(f.openings.size(), 1u);
  EXPECT_EQ(f.openings[0].token, "tok");
  EXPECT_TRUE(boot_running);
  EXPECT_FALSE(boot_failed);
  EXPECT_EQ(::kill(old_host, 0), -1) << "the failed host was ended";
  // The old boot's end did not paint its failure over the new boot.
  EXPECT_EQ(f.splash()["error"], nullptr);
}

// Whether `pid` is a process that has not ended (a zombie has).
bool runs(pid_t pid) {
  const std::optional<platform::ProcessStatus> status = platform::process_status(pid);
  return status && platform::is_live(*status);
}

// Waits a generous while for `pid` to end; true once it has.
bool ends(pid_t pid) {
  for (int i = 0; i < 1000 && runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !runs(pid);
}

// "Try again" pressed in the very task that shows a failure, as the splash
// page can, for a host that exits at once: every press starts a new boot,
// and the splash is never left showing a boot that nobody runs.
TEST(StuckBoots, TryAgainPressedTheMomentTheFailureShowsStartsANewBoot) {
  constexpr int kPresses = 20;
  StuckBootFixture f;
  f.host_script(
      "echo $$ >> \"$4/starts\"\n"
      "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
      "exit 1\n");
  // Every boot request, whether it ran a boot or found one in its way.
  std::mutex lock;
  std::condition_variable changed;
  int requests = 0;
  f.app.shell->boot_fn = [&](App& app) {
    run_boot_with(app, f.services);
    std::lock_guard hold(lock);
    ++requests;
    changed.notify_all();
  };
  // Holds each boot's end until a press has come or a while has passed, as a
  // busy machine may: a press must find its way clear however long that is.
  f.services.drop_workspace_preparation = [&](App&) {
    std::unique_lock hold(lock);
    const int before = requests;
    changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return requests > before; });
  };
  ASSERT_TRUE(f.p.create_window({WindowConfig{.label = "splash"}, {}, {}}));
  ::testing::internal::CaptureStderr();
  run_boot_thread(f.app);

  // This thread is the event loop: it shows what the boot publishes and
  // presses Try again as a failure shows.
  int presses = 0, failures = 0;
  std::size_t seen = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (failures <= kPresses) {
    f.p.run_pending_for(std::chrono::milliseconds(20));
    const std::vector<testing::Emitted> events = f.p.emitted();
    for (; seen < events.size(); ++seen) {
      const json& s = events[seen].payload;
      if (events[seen].window != "splash" || s["running"] != false) continue;
      ++failures;
      last_progress = std::chrono::steady_clock::now();
      if (presses == kPresses) continue;
      ++presses;
      begin_boot_splash(f.app);
      run_boot_thread(f.app);
    }
    if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(20)) break;
  }
  {
    std::unique_lock hold(lock);
    changed.wait_for(hold, std::chrono::seconds(20), [&] { return requests == kPresses + 1; });
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, kPresses + 1) << "press " << presses << " started no boot; splash: " << f.splash().dump();
  std::ifstream starts(f.project / "starts");
  int hosts = 0;
  for (std::string pid; starts >> pid;) ++hosts;
  EXPECT_EQ(hosts, kPresses + 1);
  EXPECT_FALSE(boot_running);
}

// "Try again" gives the failed host's group a while to end on SIGTERM; a
// program that ends meanwhile takes the group with it, also where the group
// is deaf to SIGTERM.
TEST(StuckBoots, AGroupTryAgainIsEndingEndsWithTheProgram) {
  StuckBootFixture f;
  f.services.host_end_grace = std::chrono::seconds(30);
  f.host_script(
      "echo $$ > \"$4/host\"\n"
      "(trap '' TERM; exec sleep 30) &\n"
      "echo $! > \"$4/left\"\n"
      "trap 'echo > \"$4/told\"' TERM\n"
      "echo '{\"event\":\"failed\",\"title\":\"Database locked\",\"detail\":\"Close the other copy.\"}'\n"
      "while :; do sleep 0.05; done\n");
  ::testing::internal::CaptureStderr();
  std::thread first = f.boot_until([](const json& s) { return s["error"].is_string(); });
  pid_t host = 0;
  std::ifstream(f.project / "host") >> host;
  const pid_t left = f.left();
  ASSERT_GT(host, 0);
  ASSERT_GT(left, 0);

  std::thread again([&f] { run_boot_with(f.app, f.services); });
  // The group has been told to end, and ignores it.
  const fs::path told = f.project / "told";
  for (int i = 0; i < 2000 && !fs::exists(told); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(told));
  f.host_script("exit 0\n");
  platform::end_program_groups();
  EXPECT_TRUE(ends(host)) << "the host outlives the program";
  EXPECT_TRUE(ends(left)) << "the host's child outlives the program";
  again.join();
  first.join();
  ::testing::internal::GetCapturedStderr();
  if (!runs(left)) fs::remove(f.project / "left");
}

// A request while a healthy boot runs still does nothing.
TEST(StuckBoots, ARequestDuringAHealthyBootDoesNothing) {
  StuckBootFixture f;
  f.host_script(
      "echo $$ > \"$4/left\"\n"
      "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
      "exec sleep 30\n");
  std::thread first = f.boot_until([](const json& s) { return s["step"] == 2; });
  run_boot_with(f.app, f.services);
  pid_t host = f.left();
  ASSERT_GT(host, 0);
  EXPECT_EQ(::kill(host, 0), 0) << "the running host was left alone";
  ::kill(host, SIGKILL);
  first.join();
}

// A host that exits while a process it started keeps its group, and with it
// its output (for a real host, its port too): the boot ends in failure, and
// what is left of the group, deaf to SIGTERM here, is ended before a new host
// starts beside it, or when the program ends first.
TEST(StuckBoots, WhatAnExitedHostLeftInItsGroupIsEndedBeforeANewHostOrWithTheProgram) {
  for (const bool try_again : {true, false}) {
    SCOPED_TRACE(try_again ? "Try again" : "the program ends");
    StuckBootFixture f;
    f.host_script(
        "echo '{\"event\":\"status\",\"phase\":\"starting\"}'\n"
        "(trap '' TERM; exec sleep 30) &\n"
        "echo $! > \"$4/left\"\n"
        "exit 3\n");
    f.run_boot();
    EXPECT_TRUE(f.failed_with(kUnfinished, "The desktop host exited before the workspace was ready."));
    const pid_t left = f.left();
    ASSERT_GT(left, 0);
    ASSERT_TRUE(runs(left)) << "what the host left runs on";
    if (try_again) {
      // The new host notes whether what the old one left still runs.
      f.host_script(
          "s=$(cut -d' ' -f3 /proc/$(cat \"$4/left\")/stat 2>/dev/null)\n"
          "if [ -n \"$s\" ] && [ \"$s\" != Z ]; then echo runs; else echo ended; fi > \"$4/old-child\"\n"
          "echo '{\"event\":\"ready\"}'\n");
      f.run_boot();
      EXPECT_EQ(f.read("old-child"), "ended\n");
      EXPECT_EQ(f.openings.size(), 1u);
    } else {
      platform::end_program_groups();
      EXPECT_TRUE(ends(left)) << "what the host left outlives the program";
    }
    // Its id may be another process's by now.
    if (!runs(left)) fs::remove(f.project / "left");
  }
}

// ---- The host's id once it has exited ----------------------------------------

constexpr const char* kInPrivatePidSpace = "VORQ_TEST_IN_PRIVATE_PID_SPACE";

// Runs the current test once more, alone, as the first process of a pid
// namespace of its own, where it can choose the id the next process gets;
// its result becomes this run's. Gives why that cannot be done here, or the
// empty text once it ran.
std::string run_in_private_pid_space() {
  if (::geteuid() != 0) return "needs root for a pid namespace of its own";
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    return "this system gives no pid namespace of its own";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string(kInPrivatePidSpace) + "=1 unshare --pid --fork --mount-proc '" +
                              fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +
                              test->test_suite_name() + "." + test->name() + " 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  EXPECT_NE(run, nullptr);
  if (!run) return {};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) output.append(buffer, n);
  const int status = ::pclose(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              output.find("[  PASSED  ] 1 test.") != std::string::npos)
      << output;
  return {};
}

// A host reports `failed` and exits, leaving a process of another session
// that holds its output; that process then has the system give the host's id
// to the next process, an unrelated one (a session leader). "Try again" ends
// what is left of the failed host's group, and must not signal that process.
TEST(HostIds, AnIdTheExitedHostGaveUpIsNeverSignalled) {
  if (!std::getenv(kInPrivatePidSpace)) {
    if (std::string why = run_in_private_pid_space(); !why.empty()) GTEST_SKIP() << why;
    return;
  }
  using namespace std::chrono_literals;
  StuckBootFixture f;
  // "Try again" comes while the boot still reads the output the process left
  // holds, however long that process takes.
  f.services.host_watch.after_exit = 120s;
  std::ofstream(f.project / "leftover.sh")
      << "host=$1 p=$2\n"
         "echo $$ > \"$p/leftover\"\n"
         "# Until the host has exited, and then a while for it to be reaped.\n"
         "i=0\n"
         "while [ -e /proc/$host ] && [ $i -lt 10 ]; do\n"
         "  s=; read -r _ _ s _ < /proc/$host/stat\n"
         "  [ \"$s\" = Z ] && i=$((i+1))\n"
         "  sleep 0.05\n"
         "done\n"
         "echo $((host - 1)) > /proc/sys/kernel/ns_last_pid\n"
         "setsid sh \"$p/unrelated.sh\" \"$p\" >/dev/null 2>&1 &\n"
         "exec sleep 60\n";
  std::ofstream(f.project / "unrelated.sh")
      << "p=$1\n"
         "trap 'echo TERM > \"$p/unrelated-signalled\"; exit 0' TERM\n"
         "echo $$ > \"$p/unrelated.new\" && mv \"$p/unrelated.new\" \"$p/unrelated\"\n"
         "while :; do sleep 0.02; done\n";
  f.host_script(
      "p=\"$4\"\n"
      "if [ -e \"$p/tried\" ]; then echo '{\"event\":\"ready\"}'; exit 0; fi\n"
      ": > \"$p/tried\"\n"
      "echo $$ > \"$p/host\"\n"
      "echo '{\"event\":\"failed\",\"title\":\"Database locked\",\"detail\":\"Close the other copy.\"}'\n"
      "setsid sh \"$p/leftover.sh\" $$ \"$p\" 2>/dev/null &\n"
      "exit 0\n");
  ::testing::internal::CaptureStderr();
  std::thread first = f.boot_until([](const json& s) { return s["error"].is_string(); });
  pid_t unrelated = 0;
  for (int i = 0; i < 6000 && unrelated <= 0; ++i) {
    std::ifstream(f.project / "unrelated") >> unrelated;
    if (unrelated <= 0) std::this_thread::sleep_for(10ms);
  }
  pid_t host = 0, leftover = 0;
  std::ifstream(f.project / "host") >> host;
  std::ifstream(f.project / "leftover") >> leftover;
  const fs::path signalled = f.project / "unrelated-signalled";
  std::thread try_again([&f] { run_boot_with(f.app, f.services); });
  // Once "Try again" has ended the failed host's group, the host has been
  // reaped, or the process that was given its id has been signalled.
  const fs::path host_entry = "/proc/" + std::to_string(host);
  for (int i = 0; i < 3000 && fs::exists(host_entry) && !fs::exists(signalled); ++i) std::this_thread::sleep_for(10ms);
  // The output it held ends, and with it the failed boot: "Try again" goes on.
  if (leftover > 0) ::kill(leftover, SIGKILL);
  try_again.join();
  first.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(unrelated, 0) << "the unrelated process did not start";
  EXPECT_FALSE(fs::exists(signalled)) << "an unrelated process was signalled";
  EXPECT_NE(unrelated, host) << "the host's id passed to another process while the boot still knew it";
  EXPECT_EQ(f.openings.size(), 1u) << "Try again ran a new boot";
  if (unrelated > 0) ::kill(unrelated, SIGKILL);
}

// Nobody reads the shell's own error output: the boot's diagnostics are
// dropped rather than waited for, and the boot still reaches its end.
TEST(StuckBoots, AnUnreadErrorOutputDoesNotHoldTheBoot) {
  StuckBootFixture f;
  f.host_script(
      "i=0\n"
      "while [ $i -lt 300 ]; do\n"
      "  echo '{\"event\":\"status\",\"title\":\"'$i' a title long enough to fill a pipe quickly\"}'\n"
      "  echo \"line $i on the error output, long enough to fill a pipe quickly\" >&2\n"
      "  i=$((i+1))\n"
      "done\n"
      "echo '{\"event\":\"ready\"}'\n");
  int full[2];
  ASSERT_EQ(::pipe(full), 0);
  ::fcntl(full[1], F_SETFL, O_NONBLOCK);
  while (::write(full[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
  }
  ::fcntl(full[1], F_SETFL, 0);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(full[1], STDERR_FILENO);
  run_boot_with(f.app, f.services);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(full[0]);
  ::close(full[1]);
  EXPECT_EQ(f.openings.size(), 1u);
  EXPECT_TRUE(boot_running);
}

// A 10 MB title is kept, echoed and sent with every later splash event only
// as its first few thousand characters.
TEST(ReportLoop, LongReportTextsAreCutBeforeTheyAreKept) {
  BootFixture f;
  const std::string huge(10'000'000, 't');
  const std::string line =
      json{{"event", "failed"}, {"title", huge}, {"detail", huge + "\u00e9"}}.dump();
  ::testing::internal::CaptureStderr();
  LocalBoot boot = f.feed(line + "\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  json s = f.splash();
  EXPECT_EQ(s["title"], std::string(kReportTextChars, 't'));
  EXPECT_EQ(s["error"], std::string(kReportTextChars, 't'));
  EXPECT_EQ(boot.failure_detail, std::string(kReportTextChars, 't'));
  EXPECT_EQ(err, "desktop: " + std::string(kReportTextChars, 't') + "\n");
  // Characters, not bytes: a cut never splits one.
  EXPECT_EQ(cut_report_text(std::string(1999, 'a') + "\u00e9\u00e9"), std::string(1999, 'a') + "\u00e9");
}

TEST(PageLoadHook, MainPageReleasesTheReloadWaiter) {
  BootFixture f;
  std::promise<void> waiter;
  auto signalled = waiter.get_future();
  f.app.shell->page_load_waiter = std::move(waiter);
  on_page_load_finished(f.app, {"main", "http://127.0.0.1:3010/assistant/", false});
  EXPECT_EQ(signalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a started load does nothing";
  on_page_load_finished(f.app, {"main", "http://127.0.0.1:3010/assistant/", true});
  EXPECT_EQ(signalled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(f.app.shell->page_load_waiter.has_value());
  on_page_load_finished(f.app, {"main", "http://127.0.0.1:3010/assistant/", true});  // no waiter: fine
  // Both finished loads asked for a desktop:state publication; let it end
  // before the application goes away.
  while (desktop_state_publishers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace vorq
