#include "features/developer/developer_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "features/developer/owner_check.h"
#include "support/service_window.h"
#include "support/test_service.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::TestService;

// A std::string copy so error() compares by content.
const std::string kRefusal(kDeveloperRefusal);

// The main and the log viewer windows on the local service.
struct Tools : testing::ServiceWindow {
  // The default address is the local service on port 3010; "logs" is opened on the same address as
  // main.
  explicit Tools(const std::string& url = "http://127.0.0.1:3010/assistant/") : ServiceWindow(url) {
    add_window("logs", url);
  }
  // Also runs the open and close tasks posted last.
  template <class Fn>
  auto run(Fn fn) {
    return testing::run_on_worker(platform, std::move(fn), true);
  }
  // The operations recorded after window set-up, without the queries.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    // Queries such as devtools_windows and cookie reads are left out; only actions that open or
    // close something are kept.
    for (const auto& op : platform.ops()) {
      if (op.starts_with("show_inspector") || op.starts_with("close_inspector") ||
          op.starts_with("close_native_window"))
        out.push_back(op);
    }
    return out;
  }
};

// With no inspector windows the toggle opens main's inspector; with native windows 7 and 9 present
// it closes main's inspector and then each of them, in that order.
TEST(ToggleDeveloperTools, OpensWithoutAWindowElseClosesThemAll) {
  Tools none;
  ASSERT_TRUE(none.run([&] { return toggle_developer_tools(none.platform, "main"); }));
  EXPECT_EQ(none.actions(), std::vector<std::string>{"show_inspector main"});
  auto ops = none.platform.ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "devtools_windows main DevTools - 127.0.0.1:3010"), ops.end());

  Tools open;
  open.platform.set_devtools_windows({7, 9});
  ASSERT_TRUE(open.run([&] { return toggle_developer_tools(open.platform, "main"); }));
  EXPECT_EQ(open.actions(),
            (std::vector<std::string>{"close_inspector main", "close_native_window 7", "close_native_window 9"}));
}

TEST(DeveloperToolsReset, OnlyTheMainWindowOnTheLocalServiceAndWithoutAnyCheck) {
  static const struct {
    const char* name;
    const char* window;
    const char* url;
    bool closes;
  } kCases[] = {
      {"main on the local service", "main", "http://127.0.0.1:3010/assistant/", true},
      {"main elsewhere", "main", "https://vorqagent.example/", false},
      {"main on the default port", "main", "http://127.0.0.1/", false},
      {"another window on the local service", "logs", "http://127.0.0.1:3010/assistant/", false},
      {"a window that does not exist", "gone", "http://127.0.0.1:3010/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tools t(c.url);
    auto result = t.run([&] { return run_developer_tools_reset(t.platform, c.window); });
    ASSERT_EQ(result.has_value(), c.closes);
    if (c.closes) {
      EXPECT_EQ(*result, nullptr);
      EXPECT_EQ(t.actions(), std::vector<std::string>{"close_inspector main"});
    } else {
      EXPECT_EQ(result.error(), kRefusal);
      EXPECT_TRUE(t.actions().empty());
    }
    // In every case, the one that closes included, no cookies are read, so the reset never runs
    // the owner check.
    EXPECT_EQ(t.platform.cookie_queries(), 0);
  }
}

TEST(RunDeveloperTools, OpensOnlyForTheOwner) {
  // The Content-Length values match the bodies: {"enabled":true} is 16 characters and
  // {"enabled":false} is 17.
  const std::string granting = "HTTP/1.0 200 OK\r\nContent-Length: 16\r\n\r\n{\"enabled\":true}";
  const std::string refusing = "HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n{\"enabled\":false}";
  static const struct {
    const char* name;
    const std::string* answer;
    bool opens;
  } kCases[] = {{"owner", &granting, true}, {"signed-out", &refusing, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tools t;
    // A session cookie is set on main so the owner check has something to send; only the service's
    // answer decides the outcome.
    t.platform.set_cookies("main", {{"vorq_session", "tok"}});
    TestService service({*c.answer});
    // The service's own port is passed, so the owner check asks this TestService and not a real
    // backend.
    auto result = t.run([&] { return run_developer_tools(t.platform, "main", service.port()); });
    ASSERT_EQ(result.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(t.actions(), std::vector<std::string>{"show_inspector main"});
    } else {
      EXPECT_EQ(result.error(), kRefusal);
      EXPECT_TRUE(t.actions().empty());
    }
  }
}

}  // namespace
}  // namespace vorq
