#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

#include "features/web/in_app_browser.h"
#include "features/web/web_checks.h"
#include "platform/loop_call.h"
#include "platform/popup_gate.h"
#include "support/read_file.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::ShellWorld;
using testing::TempDir;

const std::string kPlace(kPlaceRefused);
const std::string kAddress(kAddressRefused);
const std::string kWebOnly(kOnlyWebPages);

TEST(WebChecks, Bounds) {
  struct Case {
    const char* name;
    json arg;
    double zoom;
    std::optional<WebBounds> expected;  // none: refused
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"smallest", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}, 1.0, WebBounds{0, 0, 1, 1}},
      {"largest", {{"x", 5}, {"y", 6}, {"w", 10000}, {"h", 10000}}, 1.0, WebBounds{5, 6, 10000, 10000}},
      {"fractions", {{"x", 0.5}, {"y", 1.5}, {"w", 2.5}, {"h", 3.5}}, 1.0, WebBounds{0.5, 1.5, 2.5, 3.5}},
      {"zoom 1.25", {{"x", 100}, {"y", 40}, {"w", 800}, {"h", 600}}, 1.25, WebBounds{125, 50, 1000, 750}},
      {"w 0", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}}, 1.0, std::nullopt},
      {"h 10001", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 10001}}, 1.0, std::nullopt},
      {"x -1", {{"x", -1}, {"y", 0}, {"w", 1}, {"h", 1}}, 1.0, std::nullopt},
      {"y -0.1", {{"x", 0}, {"y", -0.1}, {"w", 1}, {"h", 1}}, 1.0, std::nullopt},
      {"a text", {{"x", "10"}, {"y", 0}, {"w", 1}, {"h", 1}}, 1.0, std::nullopt},
      {"a boolean", {{"x", 0}, {"y", 0}, {"w", true}, {"h", 1}}, 1.0, std::nullopt},
      {"missing key", {{"x", 0}, {"y", 0}, {"w", 1}}, 1.0, std::nullopt},
      {"not finite", {{"x", nan}, {"y", 0}, {"w", 1}, {"h", 1}}, 1.0, std::nullopt},
      {"null", nullptr, 1.0, std::nullopt},
      {"an array", json::array({0, 0, 1, 1}), 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_web_bounds(c.arg, c.zoom);
    if (!c.expected) {
      EXPECT_EQ(got, platform::fail(kPlace)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::make_tuple(got->x, got->y, got->w, got->h),
              std::make_tuple(c.expected->x, c.expected->y, c.expected->w, c.expected->h))
        << c.name;
  }
}

TEST(WebChecks, FiniteNumbers) {
  json o = {{"int", 7}, {"big", 18446744073709551615ull}, {"float", -2.5}, {"text", "1"}, {"null", nullptr}};
  EXPECT_EQ(json_finite_number(o, "int"), 7.0);
  EXPECT_EQ(json_finite_number(o, "big"), 18446744073709551615.0);
  EXPECT_EQ(json_finite_number(o, "float"), -2.5);
  EXPECT_EQ(json_finite_number(o, "text"), std::nullopt);
  EXPECT_EQ(json_finite_number(o, "null"), std::nullopt);
  EXPECT_EQ(json_finite_number(o, "absent"), std::nullopt);
  EXPECT_EQ(json_finite_number(json::array({1}), "0"), std::nullopt);
}

TEST(WebChecks, Addresses) {
  const std::pair<const char*, std::string> cases[] = {
      {"http://127.0.0.1:8080/page", ""},
      {"https://example.com/", ""},
      {"https://user:secret@example.com/", ""},  // credentials are not looked at
      {"ftp://example.com/file", kWebOnly},
      {"mailto:someone@example.com", kWebOnly},
      {"file:///etc/passwd", kWebOnly},
      {"data:text/html,hi", kWebOnly},
      {"http://", kAddress},
      {"example.com/page", kAddress},
      {"", kAddress},
      {"http://exa mple.com/", kAddress},
  };
  for (const auto& [text, failure] : cases) {
    auto got = parse_web_address(text);
    if (failure.empty()) {
      EXPECT_TRUE(got) << text;
    } else {
      EXPECT_EQ(got, platform::fail(failure)) << text;
    }
  }
}

TEST(WebChecks, BrowsableSchemes) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/", true}, {"http://example.com/", true},  {"about:blank", true},
      {"blob:https://a.example/1", true}, {"data:text/html,hi", true}, {"file:///etc/passwd", false},
      {"mailto:a@b.example", false},  {"vorq://app/index.html", false}, {"javascript:alert(1)", false},
      {"HTTPS://example.com/", false}, {"ftp://example.com/", false}, {"", false},
      {"no scheme", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_browsable_scheme(url), allowed) << url;
}

TEST(WebChecks, NewWindows) {
  struct Case {
    platform::PopupRequest request;
    bool browser_open;
    NewWindowAction expected;
  };
  const Case cases[] = {
      {{"https://example.com/popup", true}, true, NewWindowAction::allow},
      {{"file:///etc/passwd", true}, false, NewWindowAction::allow},  // the pop-up's own filter judges it
      {{"https://example.com/next", false}, true, NewWindowAction::open_here},
      {{"http://127.0.0.1:9/next", false}, true, NewWindowAction::open_here},
      {{"https://example.com/next", false}, false, NewWindowAction::deny},
      {{"mailto:a@b.example", false}, true, NewWindowAction::deny},
      {{"not an address", false}, true, NewWindowAction::deny},
  };
  for (const auto& c : cases)
    EXPECT_EQ(new_window_action(c.request, c.browser_open), c.expected) << c.request.url;
}

TEST(WebChecks, DownloadsStayInTheFolder) {
  const std::filesystem::path folder = "/home/u/Downloads";
  std::set<std::string> present = {"/home/u/Downloads/taken.txt", "/home/u/Downloads/taken (2).txt",
                                   "/home/u/Downloads/noext"};
  auto exists = [&](const std::filesystem::path& p) { return present.contains(p.string()); };
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "/home/u/Downloads/report.pdf"},
      {"../../x", "/home/u/Downloads/x"},
      {"/etc/cron.d/job", "/home/u/Downloads/job"},
      {"dir/..", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"a/", ""},
      {"taken.txt", "/home/u/Downloads/taken (3).txt"},
      {"noext", "/home/u/Downloads/noext (2)"},
  };
  for (const auto& [proposed, expected] : cases)
    EXPECT_EQ(web_download_destination(folder, proposed, exists), expected) << proposed;
  EXPECT_EQ(web_download_destination(std::nullopt, "report.pdf", exists), "");
}

TEST(WebChecks, DownloadFolderIsMadeOrRefused) {
  namespace fs = std::filesystem;
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "present");
  std::ofstream(root / "file") << "x";
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "nowhere", root / "dangling");
  fs::create_symlink(root / "present", root / "to-folder");
  fs::create_symlink(root / "file", root / "to-file");
  // The user's home, and a Downloads that is a link to it.
  const fs::path home = root / "home";
  fs::create_directory(home);
  fs::create_symlink(home, root / "to-home");
  fs::create_symlink(".", home / "Downloads");
  struct Case {
    fs::path folder;
    bool ready;
  };
  const Case cases[] = {
      {root / "present", true},
      {root / "made", true},
      {root / "deeper" / "still" / "Downloads", true},
      {root / "to-folder", true},  // a Downloads moved to another disk by a link
      {root / "to-folder" / "inside", true},
      {root / "file", false},
      {root / "fifo", false},
      {root / "dangling", false},
      {root / "to-file", false},
      {root / "file" / "Downloads", false},
      {"Downloads", false},
      {"/proc/vorq-no-such/Downloads", false},  // a place where nothing can be made
      {home / "Incoming", true},
      // Files would land among the home folder's own, its dot-files included.
      {home, false},
      {root / "to-home", false},
      {home / "Downloads", false},  // ~/Downloads -> .
      {home / "Incoming" / "..", false},
  };
  for (const auto& c : cases) {
    auto ready = ensure_download_folder(c.folder, home);
    EXPECT_EQ(static_cast<bool>(ready), c.ready) << c.folder;
    if (!c.ready) {
      EXPECT_FALSE(ready.error().empty()) << c.folder;
      continue;
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(c.folder, ec)) << c.folder;
  }
  // What is made is the user's alone; nothing is left behind a refusal.
  for (const fs::path& made : {root / "made", root / "deeper", root / "deeper" / "still" / "Downloads"}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  EXPECT_FALSE(fs::exists(root / "nowhere"));
}

TEST(WebChecks, OnePopupPerUserActionAndAFewAtOnce) {
  // Steps: 'i' a user's press, 'g'/'s' a sized request with/without a user
  // gesture, 'G'/'S' the same without a size, 'c' an admitted window closes.
  // Then the verdicts: 'y' a window, 'n' refused.
  struct Case {
    const char* steps;
    const char* verdicts;
  };
  const Case cases[] = {
      {"s", "n"},                     // a script on its own
      {"g", "n"},                     // a gesture the gate never saw a press for
      {"is", "n"},                    // a press, but the page's request is not its
      {"igggg", "ynnn"},              // a loop in a click handler: one
      {"igigig", "yyy"},              // one for each press
      {"igigigigig", "yyyyn"},        // never more than four at once
      {"igigigigigcig", "yyyyny"},    // a closed one frees its place
      {"iigg", "yn"},                 // presses do not add up
      {"icccccigigigigig", "yyyyn"},  // closing nothing frees nothing
      // Without a size, nothing opens and nothing loads, with a press or
      // without, whatever is open; the press stays for a sized request.
      {"S", "n"},
      {"G", "n"},
      {"iG", "n"},
      {"SSSSSS", "nnnnnn"},
      {"igigigigGS", "yyyynn"},
      {"iGg", "ny"},
      {"iGSGgg", "nnnyn"},
  };
  for (const auto& c : cases) {
    platform::PopupGate gate;
    std::string verdicts;
    for (const char* s = c.steps; *s; ++s) {
      if (*s == 'i') gate.user_input();
      if (*s == 'c') gate.closed();
      if (std::string_view("gsGS").find(*s) == std::string_view::npos) continue;
      bool sized = *s == 'g' || *s == 's';
      bool gesture = *s == 'g' || *s == 'G';
      switch (gate.decide(sized, gesture)) {
        case platform::PopupVerdict::window:
          verdicts += 'y';
          break;
        case platform::PopupVerdict::refused:
          verdicts += 'n';
          break;
      }
    }
    EXPECT_EQ(verdicts, c.verdicts) << c.steps;
    EXPECT_LE(gate.open(), platform::PopupGate::kMaxOpen) << c.steps;
  }
}

TEST(WebChecks, FewRequestsForWindowsWaitAtOnce) {
  platform::PopupGate gate;
  for (int n = 0; n < platform::PopupGate::kMaxWaiting; ++n) EXPECT_TRUE(gate.request()) << n;
  EXPECT_FALSE(gate.request());
  gate.answered();
  EXPECT_TRUE(gate.request());
  EXPECT_FALSE(gate.request());
  // Answering more than waited frees nothing beyond the bound.
  for (int n = 0; n < 3 * platform::PopupGate::kMaxWaiting; ++n) gate.answered();
  EXPECT_EQ(gate.waiting(), 0);
  for (int n = 0; n < platform::PopupGate::kMaxWaiting; ++n) EXPECT_TRUE(gate.request()) << n;
  EXPECT_FALSE(gate.request());
}

// The world of the commands: a main window, a project folder, and every
// desktop:web publisher served until it ends.
struct WebWorld : ShellWorld {
  TempDir project;
  explicit WebWorld(std::initializer_list<const char*> windows = {"main"}) : ShellWorld(windows) {
    app.shell->project_dir = project.path();
  }
  ~WebWorld() { drain_web(); }
  void drain_web() {
    while (web_state_publishers.load() > 0) p.run_pending_for(5ms);
    p.run_pending();
  }
  platform::Result<json> run(const std::string& id, const json& arg = nullptr) {
    auto answer = on_worker([&] { return run_web_command(app, id, arg); });
    drain_web();
    return answer;
  }
  std::filesystem::path port_file() const { return project.path() / "data" / "code" / "desktop-web.json"; }
  std::vector<std::string> child_ops() {
    std::vector<std::string> out;
    for (const auto& op : p.ops())
      if (op.starts_with("child_")) out.push_back(op);
    return out;
  }
};

const json kBounds = {{"x", 100}, {"y", 40}, {"w", 800}, {"h", 600}};

TEST(WebCommands, ChecksRunInTheirOrder) {
  WebWorld w(std::initializer_list<const char*>{});  // no main window
  struct Case {
    const char* id;
    json arg;
    platform::Result<json> expected;
  };
  const Case cases[] = {
      // bounds, then address, then the main window
      {"web:show", {{"x", -1}, {"y", 0}, {"w", 1}, {"h", 1}, {"url", "ftp://x.example/"}}, platform::fail(kPlace)},
      {"web:show", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"url", "ftp://x.example/"}}, platform::fail(kWebOnly)},
      {"web:show", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"url", "::"}}, platform::fail(kAddress)},
      {"web:show", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"url", ""}}, platform::fail("The main window is closed.")},
      {"web:show", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"url", 7}}, platform::fail("The main window is closed.")},
      // web:go: the address before the browser's existence
      {"web:go", nullptr, platform::fail(kAddress)},
      {"web:go", {{"url", 5}}, platform::fail(kAddress)},
      {"web:go", {{"url", "file:///etc/passwd"}}, platform::fail(kWebOnly)},
      {"web:go", {{"url", "https://example.com/"}}, platform::fail("The browser isn't open.")},
      {"web:back", nullptr, platform::fail("The browser isn't open.")},
      {"web:forward", nullptr, platform::fail("The browser isn't open.")},
      {"web:reload", nullptr, platform::fail("The browser isn't open.")},
      // without a browser these answer null, whatever the argument
      {"web:bounds", {{"x", "bad"}}, json(nullptr)},
      {"web:hide", nullptr, json(nullptr)},
      {"web:close", nullptr, json(nullptr)},
      {"web:state", {{"x", 1}}, json{{"open", false}}},
      {"web:unknown", nullptr, json(nullptr)},
      {"web:Show", kBounds, json(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(w.run(c.id, c.arg), c.expected) << c.id << " " << c.arg.dump();
  EXPECT_TRUE(w.child_ops().empty());
  EXPECT_FALSE(std::filesystem::exists(w.port_file()));
}

TEST(WebCommands, ShowCreatesTheBrowserAtTheZoomedRectangle) {
  WebWorld w;
  w.p.downloads = w.project.path().string();
  w.app.shell->zoom = 1.25;
  auto shown = w.run("web:show", kBounds);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, (json{{"can_back", false}, {"can_forward", false}, {"loading", false}, {"open", true},
                          {"title", ""}, {"url", ""}}));
  auto child = w.p.child(kWebLabel);
  ASSERT_TRUE(child);
  EXPECT_EQ(w.child_ops(), std::vector<std::string>{"child_add vorq-web 125,50,1000,750 about:blank"});
  EXPECT_EQ(child->spec.parent, "main");
  EXPECT_EQ(child->spec.data_dir, "/data/com.vorqagent.app/web-browser");
  EXPECT_EQ(child->spec.cache_dir, "/cache/com.vorqagent.app/web-browser");
  ASSERT_TRUE(child->spec.inspector_port);

  // The port is published with this process's id, compact, pid first.
  std::ifstream in(w.port_file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"pid\":" + std::to_string(getpid()) + ",\"port\":" +
                            std::to_string(*child->spec.inspector_port) + "}");
  // Each successful show publishes desktop:web.
  EXPECT_EQ(w.emitted_events("desktop:web").size(), 1u);

  // Downloads go to the folder found at creation, never outside it.
  auto decision = child->spec.handlers.download(platform::DownloadRequest{"https://x.example/f", "../../f.txt"});
  EXPECT_TRUE(decision.allow);
  EXPECT_EQ(decision.destination, (w.project.path() / "f.txt").string());

  // Shown again: moved, shown, navigated; about:blank reads as no address.
  EXPECT_EQ(w.run("web:hide"), json(nullptr));
  EXPECT_FALSE(w.p.child(kWebLabel)->visible);
  w.app.shell->zoom = 1.0;
  auto again = w.run("web:show", json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}, {"url", "https://example.com/a"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["url"], "https://example.com/a");
  EXPECT_TRUE(w.p.child(kWebLabel)->visible);
  auto ops = w.child_ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"child_bounds vorq-web 1,2,3,4", "child_show vorq-web",
                                      "child_navigate vorq-web https://example.com/a"}));

  // History, reload, bounds.
  EXPECT_EQ(w.run("web:back"), json(nullptr));
  EXPECT_EQ(w.run("web:forward"), json(nullptr));
  EXPECT_EQ(w.run("web:reload"), json(nullptr));
  EXPECT_EQ(w.run("web:bounds", json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}}), platform::fail(kPlace));
  EXPECT_EQ(w.run("web:bounds", kBounds), json(nullptr));
  ops = w.child_ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()),
            (std::vector<std::string>{"child_eval vorq-web history.back()", "child_eval vorq-web history.forward()",
                                      "child_reload vorq-web", "child_bounds vorq-web 100,40,800,600"}));

  // Closing deletes the published port.
  EXPECT_EQ(w.run("web:close"), json(nullptr));
  EXPECT_FALSE(w.p.child(kWebLabel));
  EXPECT_FALSE(std::filesystem::exists(w.port_file()));
  EXPECT_EQ(w.run("web:state"), (json{{"open", false}}));
}

TEST(WebCommands, Failures) {
  {
    WebWorld w;
    w.p.fail_operation("child_add", "no display");
    EXPECT_EQ(w.run("web:show", kBounds), platform::fail("The browser could not open (no display)."));
    // No port is left published for a browser that never came.
    EXPECT_FALSE(std::filesystem::exists(w.port_file()));
  }
  {
    WebWorld w;
    w.p.fail_operation("local_data_dir", "no home folder");
    EXPECT_EQ(w.run("web:show", kBounds), platform::fail("no home folder"));
  }
  {
    // A failed navigation ends the command after the move and the show.
    WebWorld w;
    ASSERT_TRUE(w.run("web:show", kBounds));
    EXPECT_EQ(w.run("web:hide"), json(nullptr));
    w.p.fail_operation("child_navigate", "gone");
    EXPECT_EQ(w.run("web:show", json{{"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}, {"url", "https://e.example/"}}),
              platform::fail("gone"));
    EXPECT_TRUE(w.p.child(kWebLabel)->visible);
    EXPECT_EQ(w.run("web:go", json{{"url", "https://e.example/"}}), platform::fail("gone"));
    // A failed close keeps the published port.
    w.p.fail_operation("child_close", "stuck");
    EXPECT_EQ(w.run("web:close"), platform::fail("stuck"));
    EXPECT_TRUE(std::filesystem::exists(w.port_file()));
  }
  {
    // The history flags are false when they cannot be read.
    WebWorld w;
    ASSERT_TRUE(w.run("web:show", kBounds));
    w.p.change_child(kWebLabel, [](auto& c) { c.navigation = {true, true}; });
    EXPECT_EQ((*w.run("web:state"))["can_back"], true);
    w.p.fail_operation("child_navigation_state", "no answer");
    auto state = *w.run("web:state");
    EXPECT_EQ(std::make_pair(state["can_back"], state["can_forward"]), std::make_pair(json(false), json(false)));
  }
}

// A loop that does not answer whether the main window is there is not a
// closed main window: the page is told which of the two it was.
TEST(WebCommands, ALoopThatDoesNotAnswerIsNotAClosedMainWindow) {
  WebWorld w;
  auto shown = std::async(std::launch::async, [&w] { return run_web_command(w.app, "web:show", kBounds); });
  // The question whether the browser exists is answered; then the loop is
  // kept busy until the command has answered, so its question about the main
  // window waits out its limit.
  ASSERT_TRUE(w.p.wait_for_task(10s));
  platform::Result<json> answer;
  w.p.post([&] { answer = shown.get(); });
  w.p.run_pending();
  EXPECT_EQ(answer, platform::fail(std::string(platform::kNoAnswerInTime)));
  EXPECT_FALSE(w.p.child(kWebLabel));
}

TEST(WebHandlers, LoadsTitlesAndNewWindows) {
  WebWorld w;
  ASSERT_TRUE(w.run("web:show", kBounds));
  auto handlers = w.p.child_handlers(kWebLabel);
  auto before = w.emitted_events("desktop:web").size();

  handlers.page_load({kWebLabel, "https://example.com/", false});
  w.p.change_child(kWebLabel, [](auto& c) { c.url = "https://example.com/"; });
  w.drain_web();
  EXPECT_TRUE(w.app.web->loading.load());
  handlers.title_changed("Example");
  w.drain_web();
  handlers.page_load({kWebLabel, "https://example.com/", true});
  w.drain_web();
  EXPECT_FALSE(w.app.web->loading.load());
  auto events = w.emitted_events("desktop:web");
  ASSERT_EQ(events.size(), before + 3);
  EXPECT_EQ(json::parse(events.back()), (json{{"can_back", false}, {"can_forward", false}, {"loading", false},
                                               {"open", true}, {"title", "Example"}, {"url", "https://example.com/"}}));

  EXPECT_TRUE(handlers.navigation("data:text/html,x"));
  EXPECT_FALSE(handlers.navigation("file:///etc/passwd"));
  EXPECT_TRUE(handlers.new_window({"https://example.com/popup", true}));
  EXPECT_FALSE(handlers.new_window({"https://example.com/next", false}));
  EXPECT_EQ(w.child_ops().back(), "child_navigate vorq-web https://example.com/next");
  EXPECT_FALSE(handlers.new_window({"mailto:a@b.example", false}));
  EXPECT_EQ(w.child_ops().back(), "child_navigate vorq-web https://example.com/next");

  // The title survives a close and a new browser.
  EXPECT_EQ(w.run("web:close"), json(nullptr));
  EXPECT_EQ((*w.run("web:show", kBounds))["title"], "Example");
}

TEST(WebHandlers, DownloadsGoIntoTheDownloadsFolderOrNowhere) {
  namespace fs = std::filesystem;
  WebWorld w;
  ASSERT_TRUE(w.run("web:show", kBounds));
  auto download = w.p.child_handlers(kWebLabel).download;
  TempDir home;
  auto log = [&] {
    std::error_code ec;
    fs::path file = w.project.path() / "logs" / "desktop-shell.log";
    return fs::exists(file, ec) ? testing::read_file(file) : std::string();
  };

  // A folder that is not there yet is made, and takes dot-files too.
  const fs::path downloads = home.path() / "Downloads";
  w.p.downloads = downloads.string();
  auto first = download({"https://x.example/a", ".bashrc"});
  EXPECT_TRUE(first.allow);
  EXPECT_EQ(first.destination, (downloads / ".bashrc").string());
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_EQ(log(), "");

  // Removed after the browser opened: made again for the next download.
  fs::remove(downloads);
  EXPECT_EQ(download({"https://x.example/b", "../profile"}).destination, (downloads / "profile").string());

  // Refused: each is cancelled, with its reason in the log, and nothing lands
  // anywhere else.
  struct Case {
    std::optional<std::string> folder;
    const char* proposed;
    const char* reason;
  };
  std::ofstream(home.path() / "taken") << "x";
  const Case cases[] = {
      {std::nullopt, "evil.desktop", "the Downloads folder is not known"},
      {(home.path() / "taken").string(), "evil.desktop", "is not a folder"},
      {(home.path() / "taken" / "Downloads").string(), "evil.desktop", "is not a folder"},
      {downloads.string(), "..", "it has no usable file name"},
  };
  for (const auto& c : cases) {
    w.p.downloads = c.folder;
    auto decision = download({"https://x.example/c", c.proposed});
    EXPECT_FALSE(decision.allow) << c.reason;
    EXPECT_EQ(decision.destination, "") << c.reason;
    std::string text = log();
    EXPECT_NE(text.find(std::string("\"") + c.proposed + "\" was cancelled"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);
}

TEST(WebHandlers, AnEndedPageProcessIsReportedAndLoadedAgain) {
  WebWorld w;
  const std::string page = "https://example.com/page";
  ASSERT_TRUE(w.run("web:show", json{{"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}, {"url", page}}));
  auto handlers = w.p.child_handlers(kWebLabel);
  ASSERT_TRUE(handlers.process_ended);
  handlers.page_load({kWebLabel, page, false});
  w.drain_web();
  auto before = w.emitted_events("desktop:web").size();

  handlers.process_ended(page);
  w.drain_web();
  // The change is published, and the state says so until a load starts.
  auto events = w.emitted_events("desktop:web");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(json::parse(events.back())["crashed"], true);
  EXPECT_EQ(json::parse(events.back())["loading"], false);
  auto state = w.run("web:state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["crashed"], true);
  EXPECT_EQ((*state)["url"], page);
  EXPECT_EQ((*state)["open"], true);

  // Shown again without an address: the page comes back.
  ASSERT_TRUE(w.run("web:show", kBounds));
  auto ops = w.child_ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"child_bounds vorq-web 100,40,800,600", "child_show vorq-web",
                                      "child_reload vorq-web"}));
  // web:reload does too; a load that starts ends the report.
  EXPECT_EQ(w.run("web:reload"), json(nullptr));
  EXPECT_EQ(w.child_ops().back(), "child_reload vorq-web");
  handlers.page_load({kWebLabel, page, false});
  w.drain_web();
  EXPECT_FALSE(w.run("web:state")->contains("crashed"));
  // A browser that did not crash is not reloaded by web:show.
  ASSERT_TRUE(w.run("web:show", kBounds));
  EXPECT_EQ(w.child_ops().back(), "child_show vorq-web");

  // A new browser starts without the report.
  handlers.process_ended(page);
  w.drain_web();
  EXPECT_EQ(w.run("web:close"), json(nullptr));
  EXPECT_FALSE(w.run("web:show", kBounds)->contains("crashed"));
}

TEST(WebHandlers, ABrowserWhoseProcessEndsIsReportedClosed) {
  const std::string page = "https://example.com/page";
  struct Case {
    const char* when;
    std::function<void(platform::ChildWebViewHandlers&)> before;
  };
  const Case cases[] = {
      // Right after web:show: a page process that dies while it starts takes
      // the browser's process along.
      {"while starting", [](auto&) {}},
      {"after a load", [&](auto& h) { h.page_load({kWebLabel, page, false}), h.page_load({kWebLabel, page, true}); }},
      {"after its page's process ended", [&](auto& h) { h.process_ended(page); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    WebWorld w;
    ASSERT_TRUE(w.run("web:show", json{{"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}, {"url", page}}));
    auto handlers = w.p.child_handlers(kWebLabel);
    c.before(handlers);
    w.drain_web();
    ASSERT_TRUE(std::filesystem::exists(w.port_file()));
    auto before = w.emitted_events("desktop:web").size();

    w.p.end_child(kWebLabel);
    w.drain_web();
    // The page hears that the browser is closed, and nothing still offers
    // its port.
    auto events = w.emitted_events("desktop:web");
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(json::parse(events.back()), (json{{"open", false}}));
    EXPECT_EQ(w.run("web:state"), (json{{"open", false}}));
    EXPECT_FALSE(std::filesystem::exists(w.port_file()));
    EXPECT_EQ(w.run("web:reload"), platform::fail(std::string(kBrowserNotOpen)));

    // The next web:show opens a new browser, published again.
    auto shown = w.run("web:show", kBounds);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["open"], true);
    EXPECT_FALSE(shown->contains("crashed"));
    EXPECT_EQ(w.child_ops().back(), "child_add vorq-web 100,40,800,600 about:blank");
    EXPECT_TRUE(std::filesystem::exists(w.port_file()));
  }
}

TEST(WebHandlers, HideIsQuietWithoutABrowser) {
  WebWorld w;
  hide_web_view(w.app);
  EXPECT_TRUE(w.child_ops().empty());
  ASSERT_TRUE(w.run("web:show", kBounds));
  hide_web_view(w.app);
  EXPECT_EQ(w.child_ops().back(), "child_hide vorq-web");
}

}  // namespace
}  // namespace vorq
