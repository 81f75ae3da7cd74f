// The companion window: placement, the state file and its rewrites, showing,
// hiding and toggling, the navigation guard and the watcher's life.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "features/companion/companion_after_boot.h"
#include "features/companion/companion_settings.h"
#include "features/companion/companion_watcher.h"
#include "features/companion/companion_window.h"
#include "features/main_window/main_window.h"
#include "support/companion_world.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;
using testing::kMain;
using testing::ShellWorld;
using testing::TempDir;

// A monitor whose work area is its full area, left of kMain and not primary.
const Monitor kLeft{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, false};

// Adds raw writes of the state file, creating its folder first, and a filter over the recorded
// platform operations by prefix.
struct CompanionWorld : testing::CompanionWorld {
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::vector<std::string> ops_like(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& op : w.p.ops())
      if (op.starts_with(prefix)) out.push_back(op);
    return out;
  }
};

// The default place is kMain's work area, 1920 by 1040, with the window 168 by 176. It sits flush
// at the bottom with a right margin of width / 8: x = 1920 - 168 - 21 = 1731, y = 1040 - 176 =
// 864.
TEST(CompanionPlacement, NewWindowGoesToTheSavedPlaceOrTheBottomRightCorner) {
  static const struct {
    const char* name;
    const char* file;  // nullptr: no state file
    double scale;
    std::vector<Monitor> monitors;
    const char* position;
  } kCases[] = {
      {"no file: corner with a margin of w/8", nullptr, 1.0, {kMain}, "position companion 1731,864"},
      {"150 %: the physical size counts", nullptr, 1.5, {kMain}, "position companion 1637,776"},
      {"saved inside", R"({"x":100,"y":100})", 1.0, {kMain}, "position companion 100,100"},
      {"centre on no monitor", R"({"x":5000,"y":100})", 1.0, {kMain}, "position companion 1731,864"},
      {"saved on the left monitor", R"({"x":-1800,"y":100})", 1.0, {kMain, kLeft}, "position companion -1800,100"},
      {"centre below the work area", R"({"x":1900,"y":1000})", 1.0, {kMain}, "position companion 1731,864"},
      {"centre inside, clamped", R"({"x":1800,"y":100})", 1.0, {kMain}, "position companion 1752,100"},
      {"x with a fraction", R"({"x":100.0,"y":100})", 1.0, {kMain}, "position companion 1731,864"},
      {"x as text", R"({"x":"100","y":100})", 1.0, {kMain}, "position companion 1731,864"},
      {"x beyond 64 bits", R"({"x":18446744073709551615,"y":100})", 1.0, {kMain}, "position companion 1731,864"},
      {"low 32 bits of a 64-bit x", R"({"x":4294967396,"y":100})", 1.0, {kMain}, "position companion 100,100"},
      {"primary listed second", nullptr, 1.0, {kLeft, kMain}, "position companion 1731,864"},
      {"no primary: the first", nullptr, 1.0, {kLeft, {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, false}},
       "position companion -189,904"},
      {"no monitors at all", R"({"x":100,"y":100})", 1.0, {}, "position companion 1091,544"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CompanionWorld f;
    if (c.file) f.write_file(c.file);
    f.w.p.set_monitors(c.monitors);
    f.w.p.set_new_window_scale(c.scale);
    ASSERT_TRUE(show_companion(f.w.app));
    EXPECT_EQ(f.ops_like("position companion"), std::vector<std::string>{c.position});
  }
}

// The window is created hidden, with a fully transparent background, then shown. Its handle is
// recorded, the main window is told it is visible, the first show sends no companion:visibility,
// and the state file records it as not hidden.
TEST(CompanionWindow, IsBuiltHiddenFramelessOnTopAndUnfocusedThenShown) {
  CompanionWorld f;
  ASSERT_TRUE(show_companion(f.w.app));
  const auto* win = f.w.p.window("companion");
  ASSERT_NE(win, nullptr);
  const WindowConfig& c = win->settings.window;
  EXPECT_EQ(c.url, "http://127.0.0.1:3010/companion/");
  EXPECT_EQ(c.title, "Vorq");
  EXPECT_EQ(std::make_pair(c.width, c.height), std::make_pair(168.0, 176.0));
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.decorations);
  EXPECT_FALSE(c.focus);
  EXPECT_TRUE(c.transparent);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_FALSE(c.shadow);
  EXPECT_EQ(c.inspector, std::optional(false));
  ASSERT_TRUE(c.background);
  EXPECT_EQ(c.background->a, 0);
  EXPECT_TRUE(win->info.visible);
  EXPECT_NE(f.w.app.companion->hwnd.load(), 0u);
  EXPECT_EQ(f.w.emitted_events("desktop:companion"), std::vector<std::string>{R"({"visible":true})"});
  EXPECT_TRUE(f.w.emitted_events("companion:visibility").empty());
  EXPECT_EQ(f.read_file(), R"({"hidden":false})");
}

TEST(CompanionWindow, NavigationStaysOnTheCompanionOrigin) {
  CompanionWorld f;
  ASSERT_TRUE(show_companion(f.w.app));
  static const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"http://127.0.0.1:3010/assistant/", true}, {"http://127.0.0.1:3010/companion/?x#y", true},
      {"https://127.0.0.1:3010/", false},         {"http://localhost:3010/", false},
      {"about:blank", false},                     {"data:text/html,hi", false},
      {"http://127.0.0.1:3011/companion/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(f.w.p.fire_navigation("companion", c.url), c.allowed);
  }
}

// Requests for http and https addresses go to the default browser, and other schemes go nowhere.
// No request opens a window.
TEST(CompanionWindow, NewWindowRequestsOpenWebAddressesInTheBrowserAndNoWindow) {
  CompanionWorld f;
  f.w.app.links.open_new_window_outside = open_new_window_outside;  // as the set-up wires it
  ASSERT_TRUE(show_companion(f.w.app));
  const auto windows = f.w.p.window_labels();
  static const struct {
    const char* url;
    const char* opened;  // what the default browser is given, if anything
  } kCases[] = {
      {"https://example.org/", "open_uri https://example.org/"},
      {"http://127.0.0.1:3010/assistant/", "open_uri http://127.0.0.1:3010/assistant/"},
      {"vorq://app/index.html", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    f.w.p.fire_new_window("companion", c.url);
    const auto opened = f.ops_like("open_uri ");
    if (c.opened) {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    } else {
      EXPECT_TRUE(opened.empty());
    }
    EXPECT_EQ(f.w.p.window_labels(), windows);
    // The records are cleared so that each case's open_uri is checked alone.
    f.w.p.forget_records();
  }
}

// Every write keeps unrelated keys, sorts the keys and writes compact JSON. A non-object or
// unreadable file is replaced by a fresh object.
TEST(CompanionSettings, EveryWriteKeepsOtherKeysSortedAndCompact) {
  static const struct {
    const char* name;
    const char* before;
    bool show;
    const char* after;
  } kCases[] = {
      {"show keeps other keys", R"({"theme":"dark","hidden":true})", true, R"({"hidden":false,"theme":"dark"})"},
      {"hide replaces an array", "[1,2]", false, R"({"hidden":true})"},
      {"hide replaces text that is not JSON", "{hidden", false, R"({"hidden":true})"},
      {"hide keeps the position", R"({"x":5,"y":-7})", false, R"({"hidden":true,"x":5,"y":-7})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CompanionWorld f;
    f.write_file(c.before);
    if (c.show) {
      ASSERT_TRUE(show_companion(f.w.app));
    } else {
      hide_companion(f.w.app, false);
    }
    EXPECT_EQ(f.read_file(), c.after);
  }
}

// What an attacker could leave at the state file's path: each reads as null
// at once and the next write goes on without a crash or a hang.
TEST(CompanionSettings, HostileStateFilesReadAsNothing) {
  static const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    bool replaced;  // the next write puts a file there
  } kCases[] = {
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p / "inner"); }, false},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, true},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, true},
      {"10 MB", [](const auto& p) { std::ofstream(p) << "{\"x\":1," << std::string(10'000'000, ' ') << "}"; }, true},
      {"100,000 deep", [](const auto& p) { std::ofstream(p) << std::string(100'000, '[') << std::string(100'000, ']'); },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto path = tmp.path() / "logs" / "desktop-companion.json";
    std::filesystem::create_directories(path.parent_path());
    // Reading ignores the folder, the FIFO, the link, the 10 MB file and the deep nesting alike,
    // returning null.
    c.plant(path);
    // A read that waited on the FIFO or followed /dev/zero would never come
    // back: the test's own time limit reports that.
    EXPECT_TRUE(read_companion_settings_file(path).is_null());
    update_companion_settings_file(path, json{{"hidden", true}});
    if (c.replaced) {
      // symlink_status looks at the path itself, so the link was replaced by a real file, not
      // written through.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
      EXPECT_EQ(read_companion_settings_file(path), json({{"hidden", true}}));
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    // No temporary file is left behind.
    std::size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(path.parent_path()); it != std::filesystem::directory_iterator();
         ++it)
      ++entries;
    // The single entry is the state path, so nothing else is left beside it.
    EXPECT_EQ(entries, 1u);
  }
}

// Only the JSON boolean true keeps the companion hidden after boot. The text "true", the number 1
// and an array all show it.
TEST(CompanionAfterBoot, OnlyTheJsonTrueKeepsTheCompanionHidden) {
  static const struct {
    const char* file;
    bool shown;
  } kCases[] = {
      {nullptr, true},
      {R"({"hidden":true})", false},
      {R"({"hidden":"true"})", true},
      {R"({"hidden":1})", true},
      {"[true]", true},
      {R"({"hidden":false})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    CompanionWorld f;
    if (c.file) f.write_file(c.file);
    show_companion_after_boot(f.w.app);
    // The show is posted to the loop, so it only happens once the loop runs.
    f.w.p.run_pending();
    EXPECT_EQ(f.w.p.window_exists("companion"), c.shown);
  }
}

// In hosted mode, a toggle answers false and writes, creates and emits nothing.
TEST(CompanionToggle, HostedModeAnswersFalseAndTouchesNothing) {
  CompanionWorld f;
  hosted_mode = true;
  auto toggled = toggle_companion(f.w.app);
  ASSERT_TRUE(toggled);
  EXPECT_FALSE(*toggled);
  EXPECT_FALSE(std::filesystem::exists(f.file()));
  EXPECT_FALSE(f.w.p.window_exists("companion"));
  EXPECT_TRUE(f.w.p.emitted().empty());
}

// Over three toggles the same window is hidden and shown again, so it is created and positioned
// once.
TEST(CompanionToggle, HidesAndShowsTheSameWindowWhereItStood) {
  CompanionWorld f;
  auto shown = toggle_companion(f.w.app);
  ASSERT_TRUE(shown && *shown);
  EXPECT_TRUE(companion_visible(f.w.app));
  auto hidden = toggle_companion(f.w.app);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  EXPECT_EQ(f.read_file(), R"({"hidden":true})");
  EXPECT_EQ(f.w.emitted_events("companion:visibility"), std::vector<std::string>{R"({"visible":false})"});
  auto again = toggle_companion(f.w.app);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(f.ops_like("create companion").size(), 1u);
  EXPECT_EQ(f.ops_like("position companion").size(), 1u);
  EXPECT_EQ(f.w.emitted_events("companion:visibility"),
            (std::vector<std::string>{R"({"visible":false})", R"({"visible":true})"}));
  // Only the first show skips companion:visibility; the hide is reported to the main window with
  // from_pet false.
  EXPECT_EQ(f.w.emitted_events("desktop:companion"),
            (std::vector<std::string>{R"({"visible":true})", R"({"from_pet":false,"visible":false})",
                                      R"({"visible":true})"}));
}

// With no window to hide, the file is still written and the main window is still told.
TEST(CompanionWindow, HideWithoutAWindowStillWritesAndTellsTheMainWindow) {
  CompanionWorld f;
  hide_companion(f.w.app, true);
  EXPECT_EQ(f.read_file(), R"({"hidden":true})");
  EXPECT_EQ(f.w.emitted_events("desktop:companion"), std::vector<std::string>{R"({"from_pet":true,"visible":false})"});
}

// The state is written as shown before the build is tried, so a failed build still leaves hidden
// false. The platform's text is wrapped in the user-facing sentence.
TEST(CompanionWindow, AFailedBuildIsReportedAndStillMarksTheCompanionShown) {
  CompanionWorld f;
  f.write_file(R"({"hidden":true})");
  f.w.p.fail_operation("create", "no display");
  auto shown = show_companion(f.w.app);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "The companion could not open (no display).");
  EXPECT_EQ(f.read_file(), R"({"hidden":false})");
  ::testing::internal::CaptureStderr();
  // The main-thread wrapper prints that same sentence behind the companion prefix.
  show_companion_on_main_thread(f.w.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "desktop companion: The companion could not open (no display).\n");
}

TEST(CompanionWatcher, StartsOnceAndEndsAfterTheWindowsDestruction) {
  CompanionWorld f;
  Companion& c = *f.w.app.companion;
  // A watcher already running: building the window starts no second one,
  // so nothing clears the flag when the window goes.
  c.watcher_running = true;
  ASSERT_TRUE(show_companion(f.w.app));
  ASSERT_TRUE(f.w.p.close("companion"));
  // After half a second with the window gone, the flag is still set, because this show started no
  // watcher of its own.
  std::this_thread::sleep_for(500ms);
  f.w.p.run_pending();
  EXPECT_TRUE(c.watcher_running.load());

  // With the flag cleared, the next show starts a watcher and sets it.
  c.watcher_running = false;
  ASSERT_TRUE(show_companion(f.w.app));
  EXPECT_TRUE(c.watcher_running.load());
  hide_companion(f.w.app, false);  // hidden: the watcher idles but stays
  std::this_thread::sleep_for(450ms);
  f.w.p.run_pending();
  EXPECT_TRUE(c.watcher_running.load());
  ASSERT_TRUE(f.w.p.close("companion"));
  // The watcher ends on its next tick after the window went. How soon is the
  // benchmarks' business; here only that it ends, however busy the machine
  // (the minute only keeps a watcher that never ends from hanging the run).
  const auto closed = std::chrono::steady_clock::now();
  while (c.watcher_running.load() && std::chrono::steady_clock::now() - closed < 60s) f.w.p.run_pending_for(1ms);
  EXPECT_FALSE(c.watcher_running.load());
}

}  // namespace
}  // namespace vorq
