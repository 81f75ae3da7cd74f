/*
 * Tests the tray description and its handlers. tray_spec builds an id, a tooltip and a menu from
 * the App and a pair of TrayActions, and its on_menu and on_icon callbacks send items and icon
 * events either to those actions or to a quit. The fixture logs each action it runs as text, so
 * every case compares a list of calls. The setup tests run setup_app on a headless platform, wait
 * for its hot key call so setup has reached that point, and then read the platform's log of window
 * operations.
 */
#include "features/tray/tray.h"

#include <gtest/gtest.h>

#include "app/setup.h"
#include "support/headless_platform.h"

namespace vorq {
namespace {

using platform::TrayIconEvent;
using testing::HeadlessPlatform;

// The order of the two lambdas in actions() decides which one is "forward" and which is
// "companion", so it must match the order of the fields in TrayActions.
struct TrayFixture {
  HeadlessPlatform platform;
  App app{platform, {}, nullptr, nullptr, nullptr};
  std::vector<std::string> calls;
  TrayActions actions() {
    return {[this](App&) { calls.push_back("forward"); }, [this](App&) { calls.push_back("companion"); }};
  }
};

std::vector<std::string> menu_of(const platform::TraySpec& spec) {
  std::vector<std::string> out;
  // An item with an empty id is a separator and shows as "---". Every other item shows as "id
  // label", so whole menus compare as plain strings.
  for (const auto& item : spec.menu) out.push_back(item.id.empty() ? "---" : item.id + " " + item.label);
  return out;
}

TEST(TraySpec, MenuByMode) {
  TrayFixture t;
  // tray_spec reads hosted_mode, which is global state, so the test puts it back to false at the
  // end for the tests that follow.
  hosted_mode = false;
  auto local = tray_spec(t.app, t.actions());
  EXPECT_EQ(local.id, "vorq");
  EXPECT_EQ(local.tooltip, "Vorq Agent");
  EXPECT_EQ(menu_of(local), (std::vector<std::string>{"tray-open Open Vorq",
                                                      "tray-companion Show or hide Vorq on the desktop", "---",
                                                      "tray-quit Quit Vorq"}));
  // Hosted mode leaves out the companion item and keeps open, the separator and quit.
  hosted_mode = true;
  auto hosted = tray_spec(t.app, t.actions());
  EXPECT_EQ(menu_of(hosted), (std::vector<std::string>{"tray-open Open Vorq", "---", "tray-quit Quit Vorq"}));
  hosted_mode = false;
}

TEST(TrayHandlers, MenuItemsAndIconEvents) {
  static const struct {
    const char* name;
    std::string item;  // empty: an icon event instead
    TrayIconEvent event;
    std::vector<std::string> calls;
    bool quits;
  } kCases[] = {
      {"open", "tray-open", {}, {"forward"}, false},
      {"companion", "tray-companion", {}, {"companion"}, false},
      {"quit", "tray-quit", {}, {}, true},
      {"unknown item", "tray-other", {}, {}, false},
      {"left click", "", TrayIconEvent::left_click, {"forward"}, false},
      {"any other icon event", "", TrayIconEvent::other, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrayFixture t;
    auto spec = tray_spec(t.app, t.actions());
    // An empty item means the case fires an icon event; otherwise the event field is not used.
    if (c.item.empty())
      spec.on_icon(c.event);
    else
      spec.on_menu(c.item);
    EXPECT_EQ(t.calls, c.calls);
    EXPECT_EQ(t.platform.quit_called(), c.quits);
    // Quit never goes through the actions; it goes to the platform and exits with code 0.
    if (c.quits) {
      EXPECT_EQ(t.platform.exit_code(), 0);
    }
  }
}

TEST(TraySetup, AFailedTrayIsReportedAndTheProgramRunsOn) {
  HeadlessPlatform platform;
  ASSERT_TRUE(platform.create_window({WindowConfig{.label = "splash"}, {}, {}}));
  // create_tray fails with this text, yet setup must still build shell, companion and web and
  // write only this one line to stderr.
  platform.fail_operation("create_tray", "no tray here");
  App app{platform, {}, nullptr, nullptr, nullptr};
  ::testing::internal::CaptureStderr();
  setup_app(app);
  platform.wait_for_hot_key_call();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vorq tray icon could not start: no tray here\n");
  EXPECT_TRUE(app.shell && app.companion && app.web);
}

TEST(TraySetup, LeftClickBringsTheMainWindowElseTheSplashForward) {
  HeadlessPlatform platform;
  ASSERT_TRUE(platform.create_window({WindowConfig{.label = "splash"}, {}, {}}));
  App app{platform, {}, nullptr, nullptr, nullptr};
  setup_app(app);
  platform.wait_for_hot_key_call();
  auto tray = platform.tray();
  ASSERT_TRUE(tray);
  // Runs pending work before reading the log, so window operations that were queued get counted.
  // Only the ops added after fire are returned: with 5 before and 8 after, that is the last three.
  auto ops_after = [&](auto fire) {
    auto before = platform.ops().size();
    fire();
    platform.run_pending();
    auto ops = platform.ops();
    return std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end());
  };
  EXPECT_EQ(ops_after([&] { tray->on_icon(TrayIconEvent::left_click); }),
            (std::vector<std::string>{"unminimize splash", "show splash", "focus splash"}));
  // Once a window labelled main exists, the same forward action goes to it and no longer to the
  // splash.
  ASSERT_TRUE(platform.create_window({WindowConfig{.label = "main"}, {}, {}}));
  EXPECT_EQ(ops_after([&] { tray->on_menu("tray-open"); }),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

}  // namespace
}  // namespace vorq
