#include "features/restart/frontend_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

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
      // The reader stops at a line that is not UTF-8; the exit code alone
      // then decides.
      {"a line that is not UTF-8 ends its reader", "ok\n\xff\xfe\nafter\n", "", "exit 0", "", {"build: ok"}, "ok"},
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
    if (c.result.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.result);
    }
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
    if (c.result.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.result);
    }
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
  std::thread reader(forward_output_lines, fds[0], LineSender(channel));
  std::string line(1000, 'x');
  line += '\n';
  for (int i = 0; i < 200; ++i) ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
  ::close(fds[1]);
  reader.join();
  EXPECT_TRUE(channel->lines.empty());
  EXPECT_FALSE(receive_line(*channel));  // every sender is gone
}

}  // namespace
}  // namespace vorq
