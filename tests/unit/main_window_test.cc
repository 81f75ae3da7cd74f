/*
 * Tests the opening of the workspace window and the main window's handlers against
 * HeadlessPlatform. The opening runs on an async worker while the test thread serves the event
 * loop and fires the page loads the page would report. The fixture builds the platform, points the
 * shell's project folder at a temporary folder (where the shell log and the companion's state file
 * live) and starts the splash state unfinished. Table-driven tests then cover window settings and
 * the session cookie, operation order, failure texts, which loads count as the first, the
 * navigation guard, external addresses, download destinations, title-bar repair on resize, closing
 * while the companion is wanted, and bringing a window forward.
 */
#include "features/main_window/main_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "core/desktop_state.h"
#include "core/splash_state.h"
#include "features/companion/companion_after_boot.h"
#include "support/headless_platform.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::HeadlessPlatform;
using testing::TempDir;

// One fixture per test or per table row, so windows, operations and files never carry over between
// cases.
struct MainWindowFixture {
  TempDir tmp;
  AppContext context;
  HeadlessPlatform p;
  App app{p, {}, std::make_unique<Shell>(), std::make_unique<Companion>(), std::make_unique<Web>()};

  MainWindowFixture() {
    // `hosted_mode` is shared program state; it is reset here so a test that set it cannot leak
    // into the next fixture.
    hosted_mode = false;
    // The platform must be built before `run_pending` claims this thread as the loop.
    EXPECT_TRUE(p.build(context, {}));
    p.run_pending();  // this thread is the event loop from here on
    // The shell log and the companion's state file are both read from under this folder, so each
    // fixture starts with neither.
    app.shell->project_dir = tmp.path();
    // The splash starts not done; the failure rows check it is still not done afterwards.
    app.shell->splash_state = initial_splash_state("boot", "Starting backend", 4);
  }
  ~MainWindowFixture() {
    // The workspace brought up the companion, whose watcher holds `app`.
    testing::end_companion(p, app);
    // Resizes and page loads asked for desktop:state publications; serve
    // their questions to the loop until they end.
    while (desktop_state_publishers.load() > 0) p.run_pending_for(5ms);
  }
  // Creates a bare window with only a label and a visibility, and fails the test if the platform
  // refuses.
  void add_window(const std::string& label, bool visible = true) {
    WindowConfig w;
    w.label = label;
    w.visible = visible;
    ASSERT_TRUE(p.create_window({w, {}, {}}));
  }
  // Returns the operations recorded after an earlier count, so a case sees only the calls its own
  // step made; `n` must not exceed the current count.
  std::vector<std::string> ops_since(std::size_t n) {
    auto all = p.ops();
    return {all.begin() + static_cast<long>(n), all.end()};
  }
  // Reads the whole shell log; it is empty when no log file was written, which the tests treat as
  // "nothing logged".
  std::string shell_log() {
    std::ifstream in(tmp.path() / "logs" / "desktop-shell.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Opens the workspace on a worker thread, as the boot does, while this
  // thread runs the event loop; `first_load` is the address of the finished
  // load the page reports once the window has navigated (empty: none).
  // `after_load`, when given, runs on the loop right after that load.
  platform::Status open(const std::string& address, const std::string& token, const std::string& first_load,
                        const std::function<void()>& after_load = {}) {
    // A boot that began long ago: no minimum splash time to wait for.
    auto opened = std::async(std::launch::async, [&] {
      // A start ten seconds in the past means no minimum splash time is left to wait out.
      return open_workspace_window(app, address, token, std::chrono::steady_clock::now() - 10s);
    });
    // The loads are fired once only, the first time `main` exists with a non-empty URL, which is
    // after it has navigated.
    bool fired = false;
    while (opened.wait_for(0s) != std::future_status::ready) {
      p.run_pending_for(10ms);
      const FakeWindow* main = p.window("main");
      if (!fired && main && !main->url.empty() && !first_load.empty()) {
        fired = true;
        // A load that has started and then the same load finished, as the page reports them, on
        // this loop thread.
        p.fire_page_load("main", first_load, false);
        p.fire_page_load("main", first_load, true);
        if (after_load) after_load();
      }
    }
    // Runs whatever the opening posted last, after the worker has returned, so the checks see it
    // done.
    p.run_pending();
    return opened.get();
  }
};

TEST(MainWindow, OpensTheWorkspaceAndTakesOverFromTheSplash) {
  MainWindowFixture f;
  // A splash is present so the takeover can be seen: the main window is shown and then the splash
  // is closed.
  f.add_window("splash");
  f.app.shell->dark = true;
  auto st = f.open("http://127.0.0.1:3010/assistant/", "tok-1", "http://127.0.0.1:3010/assistant/");
  ASSERT_TRUE(st) << st.error();

  const FakeWindow* main = f.p.window("main");
  ASSERT_NE(main, nullptr);
  const WindowConfig& w = main->settings.window;
  EXPECT_EQ(w.title, "Workspace");
  // The checks below cover the created settings (`settings.window`) and then the live state
  // (`info`): the window is created hidden but ends up visible, focused and undecorated.
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280.0, 840.0));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(std::optional(960.0), std::optional(640.0)));
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.resizable);
  // The inspector is on outside hosted mode; the hosted test expects it off.
  EXPECT_EQ(w.inspector, std::optional(true));
  EXPECT_EQ(main->settings.user_agent, "Mozilla/5.0 VorqAgentDesktop");
  EXPECT_EQ(main->dark, std::optional(true));
  EXPECT_TRUE(main->info.visible);
  EXPECT_TRUE(main->info.focused);
  EXPECT_FALSE(main->info.decorated);

  // The token becomes exactly one cookie on the main view. Its max age, 2,592,000 seconds, is 30
  // days of 86,400 seconds each.
  auto cookies = f.p.added_cookies();
  ASSERT_EQ(cookies.size(), 1u);
  const platform::Cookie& c = cookies[0].second;
  EXPECT_EQ(cookies[0].first, "main");
  EXPECT_EQ(c.name, "vorq_session");
  EXPECT_EQ(c.value, "tok-1");
  // The cookie's domain is the workspace address's host, and its path is the root.
  EXPECT_EQ(c.domain, "127.0.0.1");
  EXPECT_EQ(c.path, "/");
  EXPECT_EQ(c.max_age, 2'592'000);
  EXPECT_TRUE(c.http_only);
  EXPECT_FALSE(c.secure);
  EXPECT_EQ(c.same_site, platform::SameSite::strict);

  auto ops = f.p.ops();
  // A missing operation gives `ops.size()`, so it sorts after every recorded one.
  auto at = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  // The cookie is set before the first navigation, so the first request to the workspace can carry
  // the session.
  EXPECT_LT(at("cookie main"), at("navigate main"));
  // Navigation history is reset only after the navigation, so going back cannot lead past the
  // workspace's first page.
  EXPECT_LT(at("navigate main"), at("protocol main Page.resetNavigationHistory {}"));
  // The main window is shown before the splash closes, so a window stays on screen throughout.
  EXPECT_LT(at("show main"), at("close splash"));
  EXPECT_FALSE(f.p.window_exists("splash"));
  // Taking over also marks the splash state finished, with full progress.
  json splash = f.app.shell->splash_state;
  EXPECT_EQ(splash["done"], true);
  EXPECT_EQ(splash["progress"], 1.0);
}

TEST(MainWindow, EachNavigationStartHidesTheInAppBrowser) {
  MainWindowFixture f;
  int hidden = 0;
  // The in-app-browser link is replaced by a counter, so each call is counted.
  f.app.links.hide_in_app_browser = [&hidden](App&) { ++hidden; };
  ASSERT_TRUE(f.open("http://127.0.0.1:3010/assistant/", "", "http://127.0.0.1:3010/assistant/"));
  // The opening fires one started load and one finished load, which gives a count of 1. Next come
  // another start (2), a finished load that adds nothing, and a start on another origin (3): only
  // starts count, whatever their origin.
  EXPECT_EQ(hidden, 1);
  f.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/next", false);
  f.p.fire_page_load("main", "http://127.0.0.1:3010/assistant/next", true);
  f.p.fire_page_load("main", "https://elsewhere.example/", false);
  EXPECT_EQ(hidden, 3);
}

TEST(MainWindow, HiddenStartAndHostedMode) {
  MainWindowFixture f;
  // With `--hidden`, the window is created and the opening still succeeds, but it is never shown.
  f.app.args = {"--hidden"};
  // The flag is reset before the assertion, because a failing ASSERT returns at once and would
  // leave it set.
  hosted_mode = true;
  auto st = f.open("https://vorqagent.example/assistant/", "", "https://vorqagent.example/assistant/");
  hosted_mode = false;
  ASSERT_TRUE(st) << st.error();
  const FakeWindow* main = f.p.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->info.visible);
  EXPECT_EQ(main->settings.window.inspector, std::optional(false));
  // An empty token sets no cookie.
  EXPECT_TRUE(f.p.added_cookies().empty()) << "an empty token sets no cookie";
}

TEST(MainWindow, Failures) {
  static const struct {
    const char* name;
    std::string address;
    const char* failing_op;
    bool main_exists_before;
    std::string error;
    bool window_left;
  } kCases[] = {
      {"address not accepted", "127.0.0.1:3010/assistant/", nullptr, false, "The workspace address was not accepted.",
       false},
      {"a main window exists", "http://127.0.0.1:3010/assistant/", nullptr, true,
       "The VorqAgent window could not open (a window labelled main already exists).", true},
      {"build fails", "http://127.0.0.1:3010/assistant/", "create", false,
       "The VorqAgent window could not open (no display).", false},
      {"cookie refused", "http://127.0.0.1:3010/assistant/", "cookie", false,
       "The workspace session could not open (no display).", false},
      {"navigation fails", "http://127.0.0.1:3010/assistant/", "navigate", false,
       "The workspace could not load (no display).", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    f.add_window("splash");
    if (c.main_exists_before) f.add_window("main");
    if (c.failing_op) f.p.fail_operation(c.failing_op, "no display");
    // An empty first load means no page load is fired; every row must fail without one.
    auto st = f.open(c.address, "tok", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(f.p.window_exists("main"), c.window_left);
    // In every row the splash survives and its state stays unfinished, so the user is not left
    // with no window.
    EXPECT_TRUE(f.p.window_exists("splash"));
    EXPECT_EQ(f.app.shell->splash_state["done"], false);
  }
}

TEST(MainWindow, OnlyAFinishedLoadOnTheWorkspaceOriginCounts) {
  static const struct {
    const char* name;
    std::string address, load;
    bool signals;
  } kCases[] = {
      {"same origin, other path", "http://127.0.0.1:3010/assistant/", "http://127.0.0.1:3010/login", true},
      {"default port written out", "https://vorqagent.example/assistant/", "https://vorqagent.example:443/x", true},
      {"other port", "http://127.0.0.1:3010/assistant/", "http://127.0.0.1:3011/assistant/", false},
      {"other scheme", "http://127.0.0.1:3010/assistant/", "https://127.0.0.1:3010/assistant/", false},
      {"about:blank", "http://127.0.0.1:3010/assistant/", "about:blank", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    // The opening is driven by hand here, so each row can choose how long to wait for it.
    auto opened = std::async(std::launch::async, [&] {
      return open_workspace_window(f.app, c.address, "", std::chrono::steady_clock::now() - 10s);
    });
    while (!f.p.window("main") || f.p.window("main")->url.empty()) f.p.run_pending_for(10ms);
    f.p.fire_page_load("main", c.load, false);
    f.p.fire_page_load("main", c.load, true);
    // Rows that count must finish within 10 s; the other rows must still be waiting after 300 ms.
    auto ready = opened.wait_for(c.signals ? 10s : 300ms);
    EXPECT_EQ(ready == std::future_status::ready, c.signals);
    // A finished load on the workspace address itself releases the openings that ignored the first
    // load.
    if (!c.signals) f.p.fire_page_load("main", c.address, true);  // lets the opening end
    while (opened.wait_for(0s) != std::future_status::ready) f.p.run_pending_for(10ms);
    f.p.run_pending();
    // Every row ends in success: a load that does not count delays the opening but does not fail
    // it.
    EXPECT_TRUE(opened.get());
  }
}

TEST(MainWindow, NavigationGuard) {
  static const struct {
    const char* target;
    bool allowed;
    const char* opened_outside;  // nullptr: nothing opened
  } kCases[] = {
      {"about:blank", true, nullptr},
      {"http://127.0.0.1:3010/other?x=1", true, nullptr},
      {"HTTP://127.0.0.1:3010/", true, nullptr},
      {"http://localhost:3010/", false, "http://localhost:3010/"},
      {"https://example.com/page", false, "https://example.com/page"},
      {"http://127.0.0.1:3011/", false, "http://127.0.0.1:3011/"},
      {"mailto:someone@example.com", false, nullptr},
      {"file:///etc/passwd", false, nullptr},
      {"about:blank#x", false, nullptr},
      {"https://user@example.com/", false, nullptr},
      {"not an address", false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    MainWindowFixture f;
    // The workspace origin is computed once; every target is judged against it.
    auto workspace = platform::origin_of("http://127.0.0.1:3010/assistant/");
    auto before = f.p.ops().size();
    // True keeps the navigation in the main view. Other http or https targets are refused and
    // handed to `open_uri`, including localhost, which differs from 127.0.0.1. Any other scheme, a
    // user name, `about:blank` with a fragment, or text that is not an address is refused and
    // opens nothing. An upper-case scheme still counts as the same origin.
    EXPECT_EQ(main_navigation_guard(f.app, workspace, c.target), c.allowed);
    auto ops = f.ops_since(before);
    if (c.opened_outside) {
      EXPECT_EQ(ops, std::vector<std::string>{std::string("open_uri ") + c.opened_outside});
    } else {
      EXPECT_TRUE(ops.empty());
    }
  }
}

TEST(MainWindow, ExternalAndHostedAddresses) {
  static const struct {
    const char* address;
    bool opens_outside;
    bool hosted;
  } kCases[] = {
      {"https://vorqagent.example/assistant/", true, true},
      {"https://vorqagent.example:443/other?q#f", true, true},
      {"https://vorqagent.example:8443/assistant/", true, false},
      {"http://vorqagent.example/assistant/", true, false},
      {"https://VORQAGENT.example/", true, true},
      {"https://sub.vorqagent.example/", true, false},
      {"https://vorqagent.example.evil.test/", true, false},
      {"https://user@vorqagent.example/", false, false},
      {"https://:secret@vorqagent.example/", false, false},
      {"https://user:pw@example.com/", false, false},
      {"ftp://example.com/", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,hi", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    // Every row must parse, so the checks below concern only `is_hosted_assistant_url` and
    // `open_external_url`.
    auto url = platform::parse_url(c.address);
    ASSERT_TRUE(url);
    // Only https on vorqagent.example at the default port counts as hosted, with the host's case
    // ignored. Another port, http, a subdomain or a longer host with the same prefix does not
    // count.
    EXPECT_EQ(is_hosted_assistant_url(*url), c.hosted);
    MainWindowFixture f;
    // Only http and https addresses without a user name or password are opened outside, each with
    // exactly one `open_uri`.
    open_external_url(f.app, *url);
    EXPECT_EQ(f.p.ops().size() == 1, c.opens_outside);
    if (c.opens_outside) {
      EXPECT_EQ(f.p.ops()[0], "open_uri " + url->text);
    }
  }
  MainWindowFixture f;
  open_new_window_outside(f.app, "https://example.com/new");
  open_new_window_outside(f.app, "vorq://app/index.html");
  EXPECT_EQ(f.p.ops(), std::vector<std::string>{"open_uri https://example.com/new"});
}

TEST(MainWindow, DownloadDestination) {
  static const struct {
    const char* name;
    bool main_exists;
    bool downloads_exist;
    const char* dialog_error;
    std::optional<std::string> chosen;
    platform::DownloadDecision expect;
  } kCases[] = {
      {"no main window: the web view's own place", false, true, nullptr, "/x/y.pdf", {true, ""}},
      {"chosen file", true, true, nullptr, "/home/u/Downloads/report.pdf", {true, "/home/u/Downloads/report.pdf"}},
      {"cancelled", true, true, nullptr, std::nullopt, {false, ""}},
      {"dialog fails", true, false, "no dialog", std::nullopt, {false, ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    if (c.main_exists) f.add_window("main");
    fs::path downloads = f.tmp.path() / "Downloads";
    if (c.downloads_exist) fs::create_directories(downloads);
    // The platform's downloads folder lies under the temporary folder, and only some rows create
    // it.
    f.p.downloads = downloads.string();
    if (c.dialog_error) f.p.fail_operation("save_dialog", c.dialog_error);
    // No answer stands for a cancelled dialog.
    f.p.save_dialog_answer = c.chosen;
    // The suggested path /tmp/dl/report.pdf gives the dialog's file name, report.pdf.
    auto d = choose_download_destination(f.app, {"http://127.0.0.1:3010/files/1", "/tmp/dl/report.pdf"});
    EXPECT_EQ(d.allow, c.expect.allow);
    EXPECT_EQ(d.destination, c.expect.destination);
    auto dialogs = f.p.save_dialogs();
    // The dialog is checked only when a main window exists to host it and the dialog did not fail.
    // Its folder is the downloads folder when that exists and empty otherwise.
    if (c.main_exists && !c.dialog_error) {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].first, "main");
      EXPECT_EQ(dialogs[0].second.file_name, "report.pdf");
      EXPECT_EQ(dialogs[0].second.folder, c.downloads_exist ? downloads.string() : "");
    }
  }
}

TEST(MainWindow, TitleBarRepairOnResize) {
  static const struct {
    const char* name;
    int client_below_top;
    bool fullscreen, maximized, decorated;
    bool repaired;
  } kCases[] = {
      {"20 pixels: nothing", 20, false, false, false, false},
      {"21 pixels: repaired", 21, false, false, true, true},
      {"full screen: nothing", 40, true, false, true, false},
      {"maximised: fitted to the work area", 30, false, true, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    f.add_window("main");
    f.p.change_window("main", [&](testing::FakeWindow& w) {
      // The outer frame is taller than the client area by `client_below_top`, and the client area
      // starts that far below the frame's top. A gap of 20 leaves the window alone, while 21
      // repairs it.
      w.info.outer = {100, 100, 1280, 840 + c.client_below_top};
      w.info.inner = {100, 100 + c.client_below_top, 1280, 840};
      w.info.fullscreen = c.fullscreen;
      w.info.maximized = c.maximized;
      w.info.decorated = c.decorated;
    });
    // The work area that a maximised window is fitted to after a repair.
    f.p.work_area_rect = {0, 30, 1920, 1050};
    auto before = f.p.ops().size();
    // A resize is reported with a false return in every row.
    EXPECT_FALSE(on_main_window_event(f.app, platform::WindowEvent::resized));
    auto ops = f.ops_since(before);
    std::string log = f.shell_log();
    if (!c.repaired) {
      // When the window is left alone, no operation is made and nothing is logged.
      EXPECT_TRUE(ops.empty());
      EXPECT_EQ(log, "");
      continue;
    }
    // The repair row with decorations already off is still repaired: the gap triggers the repair,
    // not the decorated flag, and afterwards the window is undecorated.
    EXPECT_FALSE(f.p.window("main")->info.decorated);
    // The log line starts with an HH:MM:SS time and reports the flags as they were before the
    // repair.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(std::string("\\d\\d:\\d\\d:\\d\\d window: the native title bar came back \\(decorated=") +
                        (c.decorated ? "true" : "false") + ", maximized=" + (c.maximized ? "true" : "false") +
                        "\\); hidden again \\(ok\\)\n")))
        << log;
    // A "rect main" operation is made only when the window is maximised, and it sets the frame to
    // exactly the work area.
    bool fitted = std::find(ops.begin(), ops.end(), "rect main") != ops.end();
    EXPECT_EQ(fitted, c.maximized);
    if (c.maximized) {
      auto outer = f.p.window("main")->info.outer;
      EXPECT_EQ(std::vector<int>({outer.x, outer.y, outer.width, outer.height}), std::vector<int>({0, 30, 1920, 1050}));
    }
  }
}

TEST(MainWindow, CloseWhileTheCompanionIsOnTheDesktop) {
  static const struct {
    const char* name;
    bool companion, companion_visible;
    bool on_its_way;  // shown, or about to be, but not mapped yet
    bool kept;
  } kCases[] = {
      {"companion visible: hidden instead", true, true, true, true},
      {"companion built, not mapped yet: hidden instead", true, false, true, true},
      {"companion not built yet: hidden instead", false, false, true, true},
      {"companion hidden: closes", true, false, false, false},
      {"no companion: closes", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    // `wanted` alone decides here: rows with it set keep the window whether or not a companion
    // window exists or is mapped, and a built but hidden companion with it unset lets the close go
    // through.
    f.app.companion->wanted = c.on_its_way;
    f.add_window("logs");
    // A restart's progress window, as while a flow runs or after it failed.
    f.add_window("flow");
    if (c.companion) f.add_window("companion", c.companion_visible);
    WindowConfig w;
    w.label = "main";
    // The close reaches `on_main_window_event` through the window's event handler, as it would in
    // the program.
    platform::WindowSettings s{w, {}, {}, {}};
    s.handlers.window_event = [&f](platform::WindowEvent e) { return on_main_window_event(f.app, e); };
    ASSERT_TRUE(f.p.create_window(s));
    ASSERT_TRUE(f.p.close("main"));
    ASSERT_EQ(f.p.window_exists("main"), c.kept);
    // A kept window is only hidden: the logs and flow windows stay, and the shell log says why.
    if (c.kept) {
      EXPECT_FALSE(f.p.window("main")->info.visible);
      EXPECT_TRUE(f.p.window_exists("logs"));
      EXPECT_TRUE(f.p.window_exists("flow"));
      EXPECT_NE(f.shell_log().find(
                    "window: closed while Vorq is on the desktop; the window is hidden and Vorq keeps running\n"),
                std::string::npos);
    } else {
      EXPECT_FALSE(f.p.window_exists("logs")) << "the satellites close with the main window";
      EXPECT_FALSE(f.p.window_exists("companion"));
      // Left open it would keep the program running with no main window to
      // come back to: a flow can neither go on nor be tried again without it.
      EXPECT_FALSE(f.p.window_exists("flow"));
      EXPECT_EQ(f.p.window_labels(), std::vector<std::string>{});
      // A real close writes nothing to the shell log.
      EXPECT_EQ(f.shell_log(), "");
    }
  }
}

TEST(MainWindow, ClosedBeforeTheCompanionCameTheProgramNeverRunsOnWithTheCompanionAlone) {
  // The workspace closed as soon as it appeared, or as soon as its page ran,
  // while the companion that follows it is not on the desktop yet.
  enum class When { page_ran, shown };
  static const struct {
    const char* name;
    const char* settings;  // the companion's state file; none when null
    When when;
    bool kept;  // else no window is left: the program ends whole
  } kCases[] = {
      {"closed once shown: hidden, the companion comes", nullptr, When::shown, true},
      {"closed before it was shown: ends with no companion", nullptr, When::page_ran, false},
      {"companion hidden last time: closes", R"({"hidden":true})", When::shown, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    f.add_window("splash");
    // The companion's state file under the project folder's logs folder; a file marking it hidden
    // makes the companion stay away.
    if (c.settings) {
      std::filesystem::create_directories(f.tmp.path() / "logs");
      std::ofstream(f.tmp.path() / "logs" / "desktop-companion.json") << c.settings;
    }
    // The boot goes on on its own thread once the page has loaded: in the
    // case closed before it was shown, it waits for that close before it
    // counts on the companion, else the two would race.
    std::promise<void> closed;
    // Shared, so the link below can hold a copy while the test keeps the promise that fulfils it.
    std::shared_future<void> closed_done = closed.get_future().share();
    // In the row where the page has just run, the boot's check for the companion waits until the
    // close has happened, so the outcome does not depend on thread timing.
    f.app.links.expect_companion_after_boot = [&c, closed_done](App& app) {
      if (c.when == When::page_ran) closed_done.wait();
      expect_companion_after_boot(app);
    };
    // Closes the main window and, in the row where the page has just run, releases the waiting
    // boot.
    auto close_main = [&f, &c, &closed] {
      (void)f.p.close("main");
      if (c.when == When::page_ran) closed.set_value();
    };
    // Posted here, the close runs after the workspace was shown and before
    // the companion's show, which this link posts next.
    f.app.links.show_companion_after_boot = [&](App& app) {
      // Posted before `show_companion_after_boot` posts the companion's show, so the loop runs the
      // close first.
      if (c.when == When::shown) app.platform.post(close_main);
      show_companion_after_boot(app);
    };
    (void)f.open("http://127.0.0.1:3010/assistant/", "", "http://127.0.0.1:3010/assistant/",
                 c.when == When::page_ran ? std::function<void()>(close_main) : std::function<void()>());
    // Runs what the boot posted after the opening returned, such as the companion's show.
    f.p.run_pending();
    if (c.kept) {
      const FakeWindow* main = f.p.window("main");
      const FakeWindow* companion = f.p.window("companion");
      EXPECT_TRUE(main && !main->info.visible) << "the workspace is kept, hidden";
      EXPECT_TRUE(companion && companion->info.visible);
    } else {
      // No window is left in either closing row, so the program ends whole rather than running on
      // with the companion alone.
      EXPECT_EQ(f.p.window_labels(), std::vector<std::string>{});
    }
  }
}

TEST(MainWindow, BringMainForward) {
  static const struct {
    const char* name;
    bool main, splash;
    std::vector<std::string> ops;
  } kCases[] = {
      {"main", true, true, {"unminimize main", "show main", "focus main"}},
      {"splash without main", false, true, {"unminimize splash", "show splash", "focus splash"}},
      {"neither", false, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MainWindowFixture f;
    // The main window is created hidden, so bringing it forward has to show it.
    if (c.main) f.add_window("main", false);
    if (c.splash) f.add_window("splash");
    auto before = f.p.ops().size();
    // The splash is the fallback only when there is no main window; with neither window, no
    // operation is made.
    bring_main_forward(f.app);
    // The steps appear only once the loop runs, so the pending work is served before the
    // operations are read.
    f.p.run_pending();
    EXPECT_EQ(f.ops_since(before), c.ops);
  }
}

}  // namespace
}  // namespace vorq
