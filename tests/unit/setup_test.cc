/*
 * Checks the desktop start-up path against a headless platform: how the argument list decides a
 * hidden start, how two source files decide packaged mode, what setup_app registers, and how a
 * second start brings a window forward or starts a boot. The Started fixture builds the platform
 * with setup and second-instance hooks, so setup_app runs inside the build. The global
 * hosted_mode, boot_running and boot_failed flags are reset first because every test shares them.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/headless_platform.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using testing::HeadlessPlatform;
using testing::TempDir;

// Only an argument equal to "--hidden" counts, wherever it stands, and "--project" does not take
// it as its value; a case change, an "=1" suffix or a leading space all fail.
TEST(StartedHidden, OnlyTheExactArgumentCounts) {
  static const struct {
    std::vector<std::string> args;
    bool hidden;
  } kCases[] = {
      {{}, false},
      {{"--hidden"}, true},
      {{"--project", "/p", "--hidden"}, true},
      {{"--project", "--hidden"}, true},  // the project folder and hidden both
      {{"--HIDDEN"}, false},
      {{"--hidden=1"}, false},
      {{" --hidden"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(started_hidden(c.args), c.hidden);
  }
}

// is_packaged returns false only when both desktop/<kShellProjectFolder>/CMakeLists.txt and
// frontend-v2/package.json exist as files under the folder; a missing folder or either file alone
// gives true.
TEST(IsPackaged, FalseOnlyInADevelopmentCheckout) {
  TempDir tmp;
  const auto code = tmp.path();
  auto manifest = code / "desktop" / kShellProjectFolder / "CMakeLists.txt";
  auto package = code / "frontend-v2" / "package.json";
  EXPECT_TRUE(is_packaged(code / "missing"));
  EXPECT_TRUE(is_packaged(code));
  fs::create_directories(package);  // a folder of that name does not count
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << "";
  EXPECT_TRUE(is_packaged(code));
  fs::remove(package);
  std::ofstream(package) << "{}";
  EXPECT_FALSE(is_packaged(code));
  fs::remove(manifest);
  EXPECT_TRUE(is_packaged(code));
}

// Builds a headless application the way the entry does, without a display.
struct Started {
  // The three component pointers start null and the setup hook fills them, which the first
  // SetupApp test checks.
  explicit Started(std::vector<std::string> args) : app{platform, std::move(args), nullptr, nullptr, nullptr} {
    // These flags outlive a single test, so each fixture resets them before the build runs the
    // setup.
    hosted_mode = false;
    boot_running = false;
    boot_failed = false;
    platform::Hooks hooks;
    hooks.setup = [this] { setup_app(app); };
    hooks.second_instance = [this](const platform::SecondStart& s) { on_second_instance(app, s); };
    context.config.windows.push_back(WindowConfig{.label = "splash", .url = "index.html", .title = "VorqAgent"});
    EXPECT_TRUE(platform.build(context, std::move(hooks)));
    // Waits for the hot-key call made during setup, so checks begin only after setup has got that
    // far.
    platform.wait_for_hot_key_call();
  }
  AppContext context;
  HeadlessPlatform platform;
  App app;
};

TEST(SetupApp, RegistersStatesAndTheFirstBootStateWithoutEmitting) {
  Started s({});
  ASSERT_TRUE(s.app.shell && s.app.companion && s.app.web);
  const json& st = s.app.shell->splash_state;
  EXPECT_EQ(st["mode"], "boot");
  EXPECT_EQ(st["title"], "Starting backend");
  EXPECT_EQ(st["steps"], 4);
  EXPECT_FALSE(st.contains("dark"));
  EXPECT_TRUE(s.platform.emitted().empty());
  EXPECT_EQ(s.app.shell->zoom, 1.0);
  EXPECT_EQ(s.app.shell->flow_kind, 0);
  // The test runs outside any code folder: hosted mode.
  EXPECT_TRUE(hosted_mode.load());
  EXPECT_TRUE(s.platform.window("splash")->info.visible);
}

TEST(SetupApp, HiddenStartHidesTheSplash) {
  Started s({"--project", "/p", "--hidden"});
  EXPECT_FALSE(s.platform.window("splash")->info.visible);
  EXPECT_EQ(s.app.shell->project_dir, fs::path("/p"));
}

// setup_app is called directly here with no build; the splash hide is still attempted and
// recorded, and its failure does not stop the components from being created.
TEST(SetupApp, AFailedHideIsIgnored) {
  HeadlessPlatform platform;
  ASSERT_TRUE(platform.create_window({WindowConfig{.label = "splash"}, {}, {}}));
  platform.fail_operation("hide", "no");
  App app{platform, {"--hidden"}, nullptr, nullptr, nullptr};
  setup_app(app);
  platform.wait_for_hot_key_call();
  auto ops = platform.ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "hide splash"), ops.end());
  EXPECT_TRUE(app.shell && app.companion && app.web);
}

// The cases follow one rule: main comes forward whenever it exists, otherwise splash; a new boot
// starts only when boot_failed is set and no main window exists.
TEST(SecondStart, ChoosesTheWindowAndStartsABootOnlyAfterAFailure) {
  static const struct {
    const char* name;
    bool main_exists;
    bool splash_exists;
    bool failed;
    std::vector<std::string> ops;  // window operations made after the setup
    bool boot_started;
  } kCases[] = {
      {"booting: splash forward, no boot", false, true, false, {"show splash", "unminimize splash", "focus splash"}, false},
      {"failed boot: new boot, splash forward", false, true, true, {"show splash", "unminimize splash", "focus splash"}, true},
      {"booted: main forward", true, true, false, {"show main", "unminimize main", "focus main"}, false},
      {"main exists after a failure: no boot", true, false, true, {"show main", "unminimize main", "focus main"}, false},
      {"no window, failed: boot only", false, false, true, {}, true},
      {"no window: nothing", false, false, false, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Started s({});
    if (!c.splash_exists) {
      ASSERT_TRUE(s.platform.close("splash"));
    }
    if (c.main_exists) {
      ASSERT_TRUE(s.platform.create_window({WindowConfig{.label = "main"}, {}, {}}));
    }
    boot_failed = c.failed;
    // The counter is shared and atomic because the boot may run off the test thread; the loop
    // below polls up to 400 times 5 ms, about 2 seconds, before checking.
    auto boots = std::make_shared<std::atomic<int>>(0);
    s.app.shell->boot_fn = [boots](App&) { ++*boots; };
    // Only operations made after this point are compared.
    const auto before = s.platform.ops().size();
    s.platform.fire_second_instance({{"--hidden", "--project", "/other"}, "/somewhere"});
    auto ops = s.platform.ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + before, ops.end()), c.ops);
    for (int i = 0; i < 400 && c.boot_started && *boots == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*boots, c.boot_started ? 1 : 0);
    // The second start's arguments change nothing here.
    EXPECT_NE(s.app.shell->project_dir, fs::path("/other"));
  }
}

// Show and unminimize both fail, yet all three calls are still made in order and the focus takes
// effect.
TEST(SecondStart, FailedWindowOperationsDoNotStopTheRest) {
  Started s({});
  s.platform.fail_operation("show", "cannot");
  s.platform.fail_operation("unminimize", "cannot");
  const auto before = s.platform.ops().size();
  s.platform.fire_second_instance({});
  auto ops = s.platform.ops();
  EXPECT_EQ(std::vector<std::string>(ops.begin() + before, ops.end()),
            (std::vector<std::string>{"show splash", "unminimize splash", "focus splash"}));
  EXPECT_TRUE(s.platform.window("splash")->info.focused);
}

}  // namespace
}  // namespace vorq
