/*
 * Tests the desktop command dispatcher: the permission table's shape and exact masks, the gate
 * that admits or refuses each caller, and what a set of commands does once admitted. The Dispatch
 * fixture builds a world with main, logs, companion and flow windows. Its run helper maps a
 * caller-kind bit to a window name and calls run_desktop_command on a worker. did and asked_owner
 * read the fake platform's operation log: an exact operation, or any cookie read, the sign that
 * the owner check ran.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "features/developer/owner_check.h"
#include "support/shell_world.h"

namespace vorq {
namespace {

using testing::ShellWorld;

// The gate's own refusal text, distinct from kDeveloperRefusal, which comes from the owner check.
const char* const kRefused = "That desktop command was refused.";

struct Dispatch : ::testing::Test {
  ShellWorld w{"main", "logs", "companion", "flow"};
  platform::Result<json> run(std::uint8_t kind, std::string_view id, const json& arg = nullptr) {
    // Caller-kind bits: 1 main, 2 splash, 4 logs, 16 companion; at() throws std::out_of_range for
    // any other kind, such as 8.
    static const std::map<int, const char*> kWindow{{1, "main"}, {2, "splash"}, {4, "logs"}, {16, "companion"}};
    std::string window = kWindow.at(kind);
    // The window name fills both fields of CallingWindow.
    return w.on_worker([&] { return run_desktop_command(w.app, CallingWindow{window, window}, kind, id, arg); });
  }
  bool did(const std::string& op) {
    auto ops = w.p.ops();
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }
  bool asked_owner() {
    auto ops = w.p.ops();
    return std::any_of(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("cookies_for"); });
  }
};

TEST(CommandTable, Shape) {
  std::set<std::string_view> ids;
  for (const auto& row : command_permissions) {
    SCOPED_TRACE(std::string(row.id));
    // Each id must be unique, contain a colon unless it is "theme", and have no upper-case
    // letters.
    EXPECT_TRUE(ids.insert(row.id).second) << "duplicate";
    EXPECT_TRUE(row.id == "theme" || row.id.find(':') != std::string_view::npos);
    EXPECT_TRUE(std::none_of(row.id.begin(), row.id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    // The developer bit only ever marks main-window commands.
    if (row.mask & kDeveloperOnly) {
      EXPECT_TRUE(row.mask & kCallerMain);
    }
    // Masks may use only the bits 1, 2, 4, 8 and 16, so every mask lies in 0..31.
    EXPECT_EQ(row.mask & ~(1 | 2 | 4 | 8 | 16), 0);
  }
  // Must agree with the row count in EachCommandAdmitsItsCallers.
  EXPECT_EQ(ids.size(), 55u);
  EXPECT_EQ(find_command("dev:reload")->mask, 1);  // no developer bit
  EXPECT_EQ(find_command("web:show")->mask, 9);
  // Lookups are exact: case, a trailing space or an empty id all find nothing.
  EXPECT_EQ(find_command("Theme"), nullptr);
  EXPECT_EQ(find_command("theme "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

// The masks as plain numbers, in the table's order: the table writes them
// with the bits' names, and a wrong name there must not quietly change which
// windows may send a command.
TEST(CommandTable, EachCommandAdmitsItsCallers) {
  static const struct {
    const char* id;
    int mask;
  } kRows[] = {
      {"window:minimize", 5}, {"window:toggle-maximize", 5}, {"window:close", 5}, {"window:state", 1},
      {"nav:back", 1}, {"nav:forward", 1}, {"edit:undo", 5}, {"edit:redo", 5}, {"edit:cut", 5}, {"edit:copy", 5},
      {"edit:paste", 5}, {"edit:select-all", 5}, {"view:zoom-in", 1}, {"view:zoom-out", 1}, {"view:zoom-reset", 1},
      {"view:fullscreen", 1}, {"theme", 1}, {"app:open-browser", 1}, {"app:about", 1}, {"app:open-link", 1},
      {"app:autostart", 1}, {"app:update", 1}, {"app:exit", 3}, {"app:retry", 2}, {"splash:state", 2},
      {"dev:reload", 1}, {"dev:force-reload", 1}, {"dev:clear-cache", 1}, {"dev:logs", 11}, {"dev:open-log-file", 13},
      {"dev:data-folder", 9}, {"dev:devtools", 9}, {"dev:restart-backend", 9}, {"dev:rebuild", 9},
      {"dev:run-jobs", 9}, {"logs:tail", 4}, {"web:show", 9}, {"web:bounds", 1}, {"web:hide", 1}, {"web:close", 1},
      {"web:go", 1}, {"web:back", 1}, {"web:forward", 1}, {"web:reload", 1}, {"web:state", 1},
      {"companion:toggle", 1}, {"companion:state", 17}, {"companion:geometry", 16}, {"companion:bounds", 16},
      {"companion:hits", 16}, {"companion:drag", 16}, {"companion:focus", 16}, {"companion:hide", 16},
      {"companion:open-app", 16}, {"companion:quit", 16},
  };
  // Sizes are checked first, so the loop below never reads past the table.
  ASSERT_EQ(std::size(kRows), command_permissions.size());
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE(kRows[i].id);
    EXPECT_EQ(command_permissions[i].id, kRows[i].id);
    EXPECT_EQ(command_permissions[i].mask, kRows[i].mask);
  }
}

// The gate, in its order: the table, the caller's kind, the owner check for
// developer-only commands from the main window, the splash's failure rule.
TEST_F(Dispatch, Gate) {
  // kNull is a success with a null value: an unknown id such as "window:restore" or "Theme" is not
  // refused, whatever the caller.
  enum Outcome { kNull, kRefusedByGate, kOwnerRefusal, kRuns };
  static const struct {
    int kind;
    const char* id;
    Outcome outcome;
  } kCases[] = {
      {1, "window:restore", kNull},  {16, "window:restore", kNull}, {1, "Theme", kNull},
      {4, "", kNull},                {2, "theme", kRefusedByGate},  {1, "window:state", kRuns},
      {4, "window:state", kRefusedByGate}, {16, "window:state", kRefusedByGate}, {4, "window:minimize", kRuns},
      {2, "window:minimize", kRefusedByGate}, {16, "app:exit", kRefusedByGate}, {1, "app:retry", kRefusedByGate},
      {2, "splash:state", kRuns},    {1, "splash:state", kRefusedByGate}, {4, "logs:tail", kRuns},
      {1, "logs:tail", kRefusedByGate}, {1, "dev:reload", kRuns}, {4, "dev:reload", kRefusedByGate},
      {1, "dev:logs", kOwnerRefusal}, {4, "dev:logs", kRefusedByGate}, {1, "dev:open-log-file", kOwnerRefusal},
      {4, "dev:open-log-file", kRuns}, {2, "dev:open-log-file", kRefusedByGate}, {1, "dev:devtools", kOwnerRefusal},
      {1, "dev:run-jobs", kOwnerRefusal}, {16, "dev:run-jobs", kRefusedByGate}, {1, "web:show", kOwnerRefusal},
      {1, "web:state", kRuns},       {4, "web:state", kRefusedByGate}, {16, "companion:state", kRuns},
      {1, "companion:state", kRuns}, {4, "companion:state", kRefusedByGate}, {1, "companion:drag", kRefusedByGate},
      {16, "companion:toggle", kRefusedByGate},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.id);
    // A fresh world per case keeps one case's operation log out of the next case's owner
    // detection.
    ShellWorld fresh{"main", "logs", "companion", "flow"};
    // Puts main on the local service, as the developer-only commands expect.
    fresh.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/");
    std::string window = c.kind == 1 ? "main" : c.kind == 2 ? "splash" : c.kind == 4 ? "logs" : "companion";
    auto r = fresh.on_worker([&] {
      return run_desktop_command(fresh.app, CallingWindow{window, window}, static_cast<std::uint8_t>(c.kind), c.id,
                                 nullptr);
    });
    auto ops = fresh.p.ops();
    bool owner = std::any_of(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("cookies_for"); });
    switch (c.outcome) {
      case kNull:
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_null());
        break;
      case kRefusedByGate:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kRefused);
        EXPECT_FALSE(owner);
        break;
      case kOwnerRefusal:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kDeveloperRefusal);
        EXPECT_TRUE(owner);
        break;
      case kRuns:
        // Past the gate: whatever the action answers, it is not the gate's
        // refusal, and no owner check ran.
        EXPECT_TRUE(r || r.error() != kRefused) << r.error();
        EXPECT_FALSE(owner);
        break;
    }
  }
}

TEST_F(Dispatch, SplashOpensTheLogViewerOnlyWhileShowingAFailure) {
  // dev:logs admits the splash (mask 11 includes 2), but the splash's failure rule also wants an
  // error string: a null error is refused by the gate, an empty record also fails, and only text
  // opens the viewer.
  w.app.shell->splash_state = {{"error", nullptr}};
  auto refused = run(2, "dev:logs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
  w.app.shell->splash_state = json::object();
  EXPECT_FALSE(run(2, "dev:logs"));
  EXPECT_FALSE(did("always_on_top splash"));

  w.app.shell->splash_state = {{"error", "The backend stopped."}};
  auto opened = run(2, "dev:logs");
  EXPECT_TRUE(opened) << opened.error();
  // Opening the viewer from the splash changes the always-on-top setting of both the splash and
  // the flow window, and no owner check runs.
  EXPECT_TRUE(did("always_on_top splash"));
  EXPECT_TRUE(did("always_on_top flow"));
  EXPECT_FALSE(asked_owner());
}

// Window commands act on the caller only: closing from logs leaves main open. Maximize and
// fullscreen alternate on each call, and a platform failure's text comes back unchanged.
TEST_F(Dispatch, WindowCommandsActOnTheCallingWindow) {
  ASSERT_TRUE(run(4, "window:close"));
  EXPECT_TRUE(did("close logs"));
  EXPECT_TRUE(w.p.window_exists("main"));

  ASSERT_TRUE(run(1, "window:toggle-maximize"));
  EXPECT_TRUE(did("maximize main"));
  ASSERT_TRUE(run(1, "window:toggle-maximize"));
  EXPECT_TRUE(did("unmaximize main"));

  ASSERT_TRUE(run(1, "view:fullscreen"));
  EXPECT_TRUE(did("fullscreen main on"));
  ASSERT_TRUE(run(1, "view:fullscreen"));
  EXPECT_TRUE(did("fullscreen main off"));

  w.p.fail_operation("minimize", "no minimizing here");
  auto failed = run(1, "window:minimize");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no minimizing here");
}

// Same keys and format as DesktopState::to_json, with packaged read from the shell.
TEST_F(Dispatch, StateOfTheMainWindow) {
  w.p.set_navigation_state("main", {true, false});
  w.app.shell->packaged = false;
  auto r = run(1, "window:state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"canGoBack":true,"canGoForward":false,"fullscreen":false,"maximized":false,"packaged":false,"zoom":1.0})");
}

// Each of these targets main; with main absent they fail with this message, not with the gate's
// refusal.
TEST_F(Dispatch, CommandsOnMainNeedIt) {
  ShellWorld none{"logs"};
  for (const char* id : {"window:state", "view:fullscreen", "nav:back", "view:zoom-in", "dev:reload",
                         "dev:clear-cache", "app:open-browser"}) {
    SCOPED_TRACE(id);
    auto r = none.on_worker([&] { return run_desktop_command(none.app, CallingWindow{"main", "main"}, kCallerMain, id, nullptr); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The main window is closed.");
  }
}

TEST_F(Dispatch, EditingRunsOnTheCallingWebView) {
  ASSERT_TRUE(run(4, "edit:copy"));
  // The key events run as posted loop work, so the loop is run before the log is checked; each
  // edit sends a rawKeyDown carrying the edit command, then a keyUp, to the calling window's view.
  w.p.run_pending();
  EXPECT_TRUE(did(R"(protocol logs Input.dispatchKeyEvent {"commands":["copy"],"type":"rawKeyDown"})"));
  EXPECT_TRUE(did(R"(protocol logs Input.dispatchKeyEvent {"type":"keyUp"})"));
  ASSERT_TRUE(run(1, "edit:select-all"));
  w.p.run_pending();
  EXPECT_TRUE(did(R"(protocol main Input.dispatchKeyEvent {"commands":["selectAll"],"type":"rawKeyDown"})"));
}

TEST_F(Dispatch, Theme) {
  static const struct {
    json arg;
    bool dark;
  } kCases[] = {
      {"dark", true}, {"Dark", false}, {"light", false}, {nullptr, false}, {true, false}, {json{{"x", 1}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg.dump());
    ShellWorld fresh{"main"};
    // The flag starts at the opposite value, so every case proves a write; dark_known is set
    // either way.
    fresh.app.shell->dark.store(!c.dark);
    auto r = fresh.on_worker([&] { return run_desktop_command(fresh.app, CallingWindow{"main", "main"}, kCallerMain, "theme", c.arg); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(fresh.app.shell->dark.load(), c.dark);
    EXPECT_TRUE(fresh.app.shell->dark_known.load());
    auto ops = fresh.p.ops();
    // Dark paints main's background 17,17,17,255 and light paints it 255,255,255,255.
    std::string colour = c.dark ? "background main 17,17,17,255" : "background main 255,255,255,255";
    EXPECT_NE(std::find(ops.begin(), ops.end(), colour), ops.end());
  }

  // Without a main window the choice is still stored.
  ShellWorld none{"logs"};
  auto r = none.on_worker([&] { return run_desktop_command(none.app, CallingWindow{"main", "main"}, kCallerMain, "theme", "dark"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The main window is closed.");
  EXPECT_TRUE(none.app.shell->dark.load());
  EXPECT_TRUE(none.app.shell->dark_known.load());
}

TEST_F(Dispatch, OpenLink) {
  static const struct {
    json arg;
    bool opened;
  } kCases[] = {
      {"https://vorqagent.example/pricing", true},
      {"http://127.0.0.1:3010/assistant/x", true},
      {"https://vorqagent.example:443/a", true},
      {"https://vorqagent.example:8443/a", false},
      {"https://evil.example/", false},
      {"http://127.0.0.1:3011/", false},
      {"http://user@127.0.0.1:3010/", false},
      {"https://user:pw@vorqagent.example/", false},
      {"mailto:someone@vorqagent.example", false},
      {"/relative/path", false},
      {"not an address", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg.dump());
    ShellWorld fresh{"main"};
    auto r = fresh.on_worker([&] { return run_desktop_command(fresh.app, CallingWindow{"main", "main"}, kCallerMain, "app:open-link", c.arg); });
    auto ops = fresh.p.ops();
    bool opened = std::any_of(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("open_uri"); });
    EXPECT_EQ(opened, c.opened);
    if (c.opened) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->is_null());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kRefused);
    }
  }
}

TEST_F(Dispatch, Autostart) {
  auto on = run(1, "app:autostart", true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->dump(), R"({"enabled":true})");
  // Only a JSON boolean changes the setting: the string "false" leaves it enabled. A platform
  // failure's text is passed through.
  auto unchanged = run(1, "app:autostart", "false");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->dump(), R"({"enabled":true})");
  auto off = run(1, "app:autostart", false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->dump(), R"({"enabled":false})");
  w.p.fail_operation("autostart", "The start-up entry could not be written.");
  auto failed = run(1, "app:autostart", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The start-up entry could not be written.");
}

TEST_F(Dispatch, ExitFromSplashEndsTheProgram) {
  // app:exit admits the splash (mask 3) and quits with exit code 0.
  ASSERT_TRUE(run(2, "app:exit"));
  EXPECT_TRUE(w.p.quit_called());
  EXPECT_EQ(w.p.exit_code(), 0);
}

TEST_F(Dispatch, About) {
  w.app.shell->packaged = true;
  auto r = run(1, "app:about");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["name"], "Vorq Agent");
  EXPECT_EQ((*r)["version"], "1.0.3");
  EXPECT_EQ((*r)["webview"], "2.50.6");
  EXPECT_EQ((*r)[std::string(kShellVersionKey)], "1.0.3");
  EXPECT_TRUE((*r)["os"].get<std::string>().starts_with("linux "));
  EXPECT_EQ((*r)["packaged"], true);
  EXPECT_EQ((*r)["member"], false);

  // An empty webview version is reported as an empty string, not dropped.
  w.p.webview_version_ = "";
  EXPECT_EQ((*run(1, "app:about"))["webview"], "");
}

TEST_F(Dispatch, SplashStateAddsDarkAndVersionToACopy) {
  w.app.shell->splash_state = {{"step", 2}};
  auto r = run(2, "splash:state");
  ASSERT_TRUE(r);
  // The reply is a copy with dark (null while dark_known is false) and version added; the stored
  // record keeps only its own keys.
  EXPECT_EQ(r->dump(), R"({"dark":null,"step":2,"version":"1.0.3"})");
  EXPECT_EQ(w.app.shell->splash_state.dump(), R"({"step":2})");
  w.app.shell->dark_known.store(true);
  w.app.shell->dark.store(true);
  EXPECT_EQ((*run(2, "splash:state"))["dark"], true);
}

TEST_F(Dispatch, Retry) {
  std::atomic<int> boots{0};
  w.app.shell->boot_fn = [&boots](App&) { ++boots; };

  // While a restart is already running, retry succeeds but emits nothing.
  w.app.shell->restart_running.store(true);
  ASSERT_TRUE(run(2, "app:retry"));
  EXPECT_EQ(w.p.emitted().size(), 0u);
  w.app.shell->restart_running.store(false);

  w.app.shell->splash_state = {{"error", "failed"}};
  auto r = run(2, "app:retry");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  while (boots.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The splash went back to a fresh boot record.
  EXPECT_TRUE(w.app.shell->splash_state["error"].is_null());
  EXPECT_EQ(w.app.shell->splash_state["mode"], "boot");
}

TEST_F(Dispatch, KeyboardShortcutRunsAsTheMainWindow) {
  // A shortcut runs as the main window: one zoom-in step takes main from 1.0 to 1.1. Without main,
  // minimize does nothing and no error comes out.
  w.on_worker([&] { accelerator_command_task(w.app, "view:zoom-in"); });
  EXPECT_DOUBLE_EQ(w.p.zoom("main"), 1.1);
  ShellWorld none{"logs"};
  none.on_worker([&] { accelerator_command_task(none.app, "window:minimize"); });
  auto ops = none.p.ops();
  EXPECT_TRUE(std::none_of(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("minimize"); }));
}

}  // namespace
}  // namespace vorq
