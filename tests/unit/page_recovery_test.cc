/*
 * Checks how the shell recovers a window whose page process ended. PageRestarts decides, per
 * window label, between reloading and showing a plain stopped page by counting reloads within 30
 * seconds, and it remembers each window's last real address. stopped_page_html builds that plain
 * page with the address escaped, and the access rules grant its about:blank origin nothing.
 * RecoveryWorld routes the platform's process-ended hook to on_page_process_ended and reads back
 * window operations and the shell log. The tests can then follow a run from the ends through the
 * reloads, the plain page and the navigation back, down to the log lines.
 */
#include <gtest/gtest.h>

#include "core/page_recovery.h"
#include "core/page_restarts.h"
#include "platform/access.h"
#include "support/read_file.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::ShellWorld;
using testing::TempDir;

TEST(PageRestarts, ThreeReloadsWithinThirtySecondsThenThePlainPage) {
  // A fixed point away from the clock's zero; each end in the cases is an offset from it.
  const auto t0 = PageRestarts::Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::chrono::milliseconds>> ends;  // window, time after t0
    std::vector<PageRestart> expected;
  };
  using enum PageRestart;
  // An end shows the plain page when three reloads already fall within the 30 s before it, and a
  // reload exactly 30 s old no longer counts. In "falls out", the end at 30 s sees only the
  // reloads at 1 s and 2 s and reloads, while the end at 30.5 s sees 1 s, 2 s and 30 s and stops.
  // In "stopped page's ends", the end at 31 s sees only the reload at 2 s, because ends that
  // showed the plain page add nothing.
  const Case cases[] = {
      {"three in a row reload", {{"main", 0ms}, {"main", 1s}, {"main", 2s}}, {reload, reload, reload}},
      {"the fourth within 30 s stops",
       {{"main", 0ms}, {"main", 1s}, {"main", 2s}, {"main", 29s}},
       {reload, reload, reload, show_stopped_page}},
      {"the oldest reload falls out after 30 s",
       {{"main", 0ms}, {"main", 1s}, {"main", 2s}, {"main", 3s}, {"main", 30s}, {"main", 30500ms}},
       {reload, reload, reload, show_stopped_page, reload, show_stopped_page}},
      {"a stopped page's ends do not count",
       {{"main", 0ms}, {"main", 1s}, {"main", 2s}, {"main", 10s}, {"main", 20s}, {"main", 31s}},
       {reload, reload, reload, show_stopped_page, show_stopped_page, reload}},
      {"each window counts its own",
       {{"main", 0ms}, {"main", 1s}, {"main", 2s}, {"companion", 3s}, {"main", 4s}, {"logs", 5s}},
       {reload, reload, reload, reload, show_stopped_page, reload}},
      {"slow ends always reload",
       {{"main", 0ms}, {"main", 11s}, {"main", 22s}, {"main", 33s}, {"main", 44s}, {"main", 55s}},
       {reload, reload, reload, reload, reload, reload}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh PageRestarts for each case, so no counts carry over between cases.
    PageRestarts restarts;
    std::vector<PageRestart> got;
    for (const auto& [label, after] : c.ends)
      got.push_back(restarts.on_process_ended(label, t0 + after));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PageRestarts, RemembersTheLastRealAddress) {
  PageRestarts r;
  // about:blank and the empty address are never remembered: the result is the window's last real
  // address, or empty when it has none, and each label keeps its own.
  EXPECT_EQ(r.page_address("main", "about:blank"), "");
  EXPECT_EQ(r.page_address("main", "http://127.0.0.1:3010/assistant/"), "http://127.0.0.1:3010/assistant/");
  EXPECT_EQ(r.page_address("main", "about:blank"), "http://127.0.0.1:3010/assistant/");
  EXPECT_EQ(r.page_address("main", ""), "http://127.0.0.1:3010/assistant/");
  EXPECT_EQ(r.page_address("logs", ""), "");
}

TEST(StoppedPage, SaysSoAndLinksToThePageItStandsFor) {
  // The address holds an ampersand, quotes, angle brackets and an apostrophe, and each must come
  // out as an HTML entity inside the href.
  std::string html = stopped_page_html("http://127.0.0.1:3010/a?b=1&c=\"><script>alert(1)</script>'");
  EXPECT_NE(html.find("The page stopped."), std::string::npos);
  EXPECT_NE(html.find("<a id=\"load-again\" href=\"http://127.0.0.1:3010/a?b=1&amp;c=&quot;&gt;&lt;script&gt;"
                      "alert(1)&lt;/script&gt;&#39;\">Load the page again</a>"),
            std::string::npos);
  // Nothing of the address runs, and the page runs nothing of its own.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The page's content security policy starts from default-src 'none'.
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
  // Without an address there is nothing to link to.
  EXPECT_EQ(stopped_page_html("").find("<a "), std::string::npos);
}

// An empty address in the Caller stands for the opaque origin, and every listed call is refused
// for every window label.
TEST(StoppedPage, ItsAddressIsGrantedNothing) {
  // The platform shows the plain page at about:blank, an opaque origin: the
  // page call reaches the access check without an address.
  auto url = platform::parse_url("about:blank");
  ASSERT_TRUE(url);
  EXPECT_TRUE(platform::origin_of(*url).opaque);
  AppContext context = generate_app_context(AssetSet{});
  for (const char* window : {"main", "companion", "splash", "logs", "flow"}) {
    SCOPED_TRACE(window);
    platform::Caller caller{window, window, "", false};
    for (const char* call : {"desktop_command", "retry_boot", "developer_tools", "window.close"})
      EXPECT_FALSE(platform::check_access(context.access, call, caller)) << call;
  }
}

struct RecoveryWorld : ShellWorld {
  TempDir project;
  // Starts with no windows and a temporary project folder, so the shell log lands there. Each
  // process end from the platform goes to on_page_process_ended.
  RecoveryWorld() : ShellWorld({}) {
    app.shell->project_dir = project.path();
    p.hooks().page_process_ended = [this](const platform::PageProcessEnded& e) { on_page_process_ended(app, e); };
  }
  // Ops are strings that end in the window label; create ops from add_window are left out, so only
  // recovery's actions remain.
  std::vector<std::string> ops_of(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& op : p.ops())
      if (op.ends_with(" " + label) && !op.starts_with("create"))
        out.push_back(op);
    return out;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string text = testing::read_file(project.path() / "logs" / "desktop-shell.log");
    // Only lines that end in a newline are read; any text after the last newline is dropped.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(text.substr(at + 9, end - at - 9));  // without "HH:MM:SS "
    return out;
  }
};

// Ends one to three reload; the fourth and fifth come within 30 s of those reloads, so they show
// the plain page.
TEST(PageRecovery, ReloadsThenShowsThePlainPageAndLogsEachEnd) {
  RecoveryWorld w;
  const std::string page = "http://127.0.0.1:3010/assistant/";
  w.add_window("main", page);
  w.add_window("companion", "http://127.0.0.1:3010/companion/");
  for (int i = 0; i < 3; ++i)
    w.p.fire_page_process_ended("main");
  EXPECT_EQ(w.ops_of("main"), (std::vector<std::string>{"reload main", "reload main", "reload main"}));

  // The fourth end shows the plain page, linking to the page.
  w.p.fire_page_process_ended("main", platform::PageProcessEnd::memory_limit);
  // memory_limit changes only the reason given in the log line.
  EXPECT_EQ(w.ops_of("main").back(), "load_html main");
  EXPECT_EQ(w.p.window("main")->html, stopped_page_html(page));
  // The plain page's own end keeps the link to the page.
  w.p.fire_page_process_ended("main");
  EXPECT_EQ(w.p.window("main")->html, stopped_page_html(page));
  // One op for each end: three reloads, then two for the plain page.
  EXPECT_EQ(w.ops_of("main").size(), 5u);

  // Another window is reloaded all the same; a window that is gone is left.
  w.p.fire_page_process_ended("companion");
  EXPECT_EQ(w.ops_of("companion"), std::vector<std::string>{"reload companion"});
  // No window is labelled logs here, so its end does nothing and logs nothing.
  w.p.fire_page_process_ended("logs");
  EXPECT_TRUE(w.ops_of("logs").empty());

  const std::string reload = "window: the page of main stopped (its process crashed); loading it again";
  const std::string stopped =
      "; it was loaded again 3 times within 30 s already, so the window offers to load it again";
  EXPECT_EQ(w.log_lines(),
            (std::vector<std::string>{
                reload, reload, reload, "window: the page of main stopped (its process ran out of memory)" + stopped,
                "window: the page of main stopped (its process crashed)" + stopped,
                "window: the page of companion stopped (its process crashed); loading it again"}));
}

TEST(PageRecovery, APlainPageIsReplacedByThePageItStandsFor) {
  RecoveryWorld w;
  w.add_window("logs", "vorq://app/logs.html");
  // As the window shows the plain page: its address is about:blank.
  w.p.fire_page_process_ended("logs");
  // Loads the plain page directly, as a run of ends would, without needing three more reloads
  // first.
  ASSERT_TRUE(w.p.load_html("logs", stopped_page_html("vorq://app/logs.html")));
  w.p.fire_page_process_ended("logs");
  // Once the window shows the plain page, the next end navigates to the address remembered from
  // before instead of reloading the plain page.
  EXPECT_EQ(w.ops_of("logs"), (std::vector<std::string>{"reload logs", "load_html logs", "navigate logs"}));
  EXPECT_EQ(w.p.window("logs")->url, "vorq://app/logs.html");
}

TEST(PageRecovery, AFailedReloadIsLogged) {
  RecoveryWorld w;
  w.add_window("splash", "vorq://app/index.html");
  // Every reload fails with the text no engine, which the log line carries in parentheses after
  // the action.
  w.p.fail_operation("reload", "no engine");
  w.p.fire_page_process_ended("splash");
  EXPECT_EQ(w.log_lines(), std::vector<std::string>{"window: the page of splash stopped (its process crashed); "
                                                    "loading it again (failed: no engine)"});
}

}  // namespace
}  // namespace vorq
