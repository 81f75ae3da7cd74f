/*
 * Tests the logs viewer's window and the opening of the backend log against HeadlessPlatform,
 * which records each window or desktop operation as a string in `p.ops()` and can be told to make
 * one named operation fail. The window tests check the exact window settings and how an existing
 * window is brought back. They also check the user-facing error text, and that a call from another
 * thread finishes only once the test thread runs the loop's pending work. The file tests check
 * that an existing log is handed to the desktop, and which text each failure gives.
 */
#include "features/log_viewer/log_viewer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/headless_platform.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using testing::HeadlessPlatform;
using testing::TempDir;

// ---- The viewer window ------------------------------------------------------

struct LogsWindow : ::testing::Test {
  HeadlessPlatform p;
  // The App gets only the headless platform; every other part is left empty, which is all
  // `open_logs_window` needs here.
  App app{p, {}, {}, {}, {}};
};

TEST_F(LogsWindow, CreatesTheFramelessDarkViewerAndFocusesIt) {
  ASSERT_TRUE(open_logs_window(app));
  // Exactly two operations, create and then focus: a fresh window is focused, and nothing else
  // happens.
  EXPECT_EQ(p.ops(), (std::vector<std::string>{"create logs", "focus logs"}));
  const auto* w = p.window("logs");
  ASSERT_NE(w, nullptr);
  const WindowConfig& c = w->settings.window;
  EXPECT_EQ(c.url, "logs.html");
  EXPECT_EQ(c.title, "VorqAgent logs");
  EXPECT_EQ(c.width, 900);
  EXPECT_EQ(c.height, 600);
  EXPECT_EQ(c.min_width, 560);
  EXPECT_EQ(c.min_height, 320);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.centered);
  EXPECT_TRUE(c.resizable);
  EXPECT_TRUE(c.visible);
  EXPECT_FALSE(c.always_on_top);
  EXPECT_FALSE(c.skip_taskbar);
  // The background must be set before its channels are read; the four channels are then compared
  // as one list, so a mismatch shows all of them.
  ASSERT_TRUE(c.background);
  EXPECT_EQ((std::vector<int>{c.background->r, c.background->g, c.background->b, c.background->a}),
            (std::vector<int>{14, 15, 17, 255}));
  EXPECT_EQ(c.inspector, false);
  EXPECT_TRUE(w->settings.start_script.empty());
  EXPECT_FALSE(w->settings.composited);
}

TEST_F(LogsWindow, BringsAnExistingWindowBackEvenWhenAStepFails) {
  ASSERT_TRUE(open_logs_window(app));
  // Minimising first means the second open has to undo it before the window can come back.
  ASSERT_TRUE(p.minimize("logs"));
  // Only `show` fails, yet the open still succeeds, and the last three operations show that focus
  // is still attempted after the failed show.
  p.fail_operation("show", "not now");
  ASSERT_TRUE(open_logs_window(app));
  auto ops = p.ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"unminimize logs", "show logs", "focus logs"}));
  EXPECT_FALSE(p.window("logs")->info.minimized);
}

TEST_F(LogsWindow, AFailedCreationGivesTheUserFacingText) {
  p.fail_operation("create", "no display");
  auto result = open_logs_window(app);
  ASSERT_FALSE(result);
  // The platform's message is wrapped in parentheses inside the fixed sentence.
  EXPECT_EQ(result.error(), "The logs window could not open (no display).");
}

TEST_F(LogsWindow, FromAWorkerTheWindowIsMadeOnTheEventLoop) {
  p.run_pending();  // this thread is the event loop
  auto done = std::async(std::launch::async, [&] { return open_logs_window(app); });
  // Serves the loop for up to five seconds so the creation posted from the worker can run; the
  // future is read only after that.
  ASSERT_TRUE(p.run_pending_for(std::chrono::seconds(5)));
  auto result = done.get();
  EXPECT_TRUE(result);
  EXPECT_TRUE(p.window_exists("logs"));
}

// ---- Opening the backend log --------------------------------------------------

// The backend log in a project folder of its own.
struct BackendLog {
  TempDir tmp;
  // The log sits at logs/launcher-backend.log under a fresh temporary folder, so it is missing
  // until `write` runs.
  fs::path path() const { return tmp.path() / "logs" / "launcher-backend.log"; }
  void write() const {
    // Parent folders are created first; `write` truncates, so the file always holds exactly one
    // line.
    fs::create_directories(path().parent_path());
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << "x\n";
  }
};

TEST(OpenLogFile, OpensAnExistingFileWithTheDesktop) {
  HeadlessPlatform p;
  BackendLog f;
  f.write();
  fs::path path = f.path();
  ASSERT_TRUE(open_log_file(p, path));
  // A single `open_file` operation carries the full path.
  EXPECT_EQ(p.ops(), std::vector<std::string>{"open_file " + path.string()});
}

TEST(OpenLogFile, FailuresNameThePath) {
  HeadlessPlatform p;
  BackendLog f;
  fs::path path = f.path();
  // Before `write` the file is missing: the error names the path, and no desktop call is made at
  // all.
  auto missing = open_log_file(p, path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), path.string() + " does not exist yet.");
  EXPECT_TRUE(p.ops().empty());

  f.write();
  // Once the file exists, a refusal from the desktop gives a different text, which also names the
  // path.
  p.fail_operation("open_file", "no application");
  auto refused = open_log_file(p, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not open " + path.string() + ".");
}

}  // namespace
}  // namespace vorq
