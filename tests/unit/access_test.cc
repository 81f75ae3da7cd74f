/*
 * Tests command access control against the table generated from an empty asset set. It covers
 * `url_pattern_matches` on scheme, host, port and path patterns, the allowed and denied counts the
 * configuration yields, and `check_access` over many caller shapes. It also checks which grants
 * admit a call, and uses two hand-built tables to isolate the denied-grant and webview-label
 * rules. Callers come from `own`, for the app's own pages, and `remote`, for pages at an address,
 * so each case states only a window, an address and an optional webview label.
 */
#include "platform/access.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorq::platform {
namespace {

// A function-local static, generated once on the first call (with thread-safe initialisation) and
// reused by every test in this file.
const AppContext& context() {
  static const AppContext c = generate_app_context(AssetSet{});
  return c;
}

TEST(UrlPattern, Matching) {
  static const struct {
    const char* pattern;
    const char* url;
    bool matches;
  } kCases[] = {
      {"http://127.0.0.1:3010/*", "http://127.0.0.1:3010/", true},
      {"http://127.0.0.1:3010/*", "http://127.0.0.1:3010", true},
      {"http://127.0.0.1:3010/*", "http://127.0.0.1:3010/companion/?x=1#y", true},
      {"http://127.0.0.1:3010/*", "http://user:pw@127.0.0.1:3010/", true},  // credentials are the caller rules' business
      {"http://127.0.0.1:3010/*", "http://127.0.0.1:3011/", false},
      {"http://127.0.0.1:3010/*", "https://127.0.0.1:3010/", false},
      {"http://127.0.0.1:3010/*", "http://127.0.0.1/", false},
      {"http://127.0.0.1:3010/*", "http://localhost:3010/", false},
      {"http://127.0.0.1:3010/*", "http://127.0.0.10:3010/", false},
      {"http://127.0.0.1:3010/*", "vorq://app/index.html", false},
      {"http://127.0.0.1:3010/*", "about:blank", false},
      {"https://vorqagent.example/*", "https://vorqagent.example/assistant/", true},
      {"https://vorqagent.example/*", "https://VORQAGENT.example:443/x", true},
      {"https://vorqagent.example/*", "https://vorqagent.example:8443/x", false},
      {"https://vorqagent.example/*", "https://evil.vorqagent.example/", false},
      {"https://vorqagent.example/*", "https://vorqagent.example.evil/", false},
      {"https://vorqagent.example/*", "http://vorqagent.example/", false},
      {"https://*.vorqagent.example/app/*", "https://a.vorqagent.example/app/x", true},
      {"https://*.vorqagent.example/app/*", "https://a.vorqagent.example/other", false},
      {"http://h/exact", "http://h/exact", true},
      {"http://h/exact", "http://h/exact/more", false},
      // Pattern syntax this matcher does not understand matches nothing.
      {"http://h/:id", "http://h/:id", false},
      {"http://h/(a|b)", "http://h/(a|b)", false},
      {"no pattern", "http://h/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches);
  }
}

TEST(AccessTable, ResolvedFromTheConfiguration) {
  const auto& t = context().access;
  // There are 101 allowed commands, and 97 of them have a dotted name. That leaves exactly four
  // undotted ones, the four looked up with at() below.
  EXPECT_EQ(t.allowed.size(), 101u);
  ASSERT_EQ(t.denied.size(), 1u);
  EXPECT_EQ(t.denied.begin()->first, "webview.internal-toggle-devtools");
  // The single denied command carries three grants, one per context it is refused in.
  EXPECT_EQ(t.denied.begin()->second.size(), 3u);
  auto standard = std::count_if(t.allowed.begin(), t.allowed.end(),
                                [](const auto& e) { return e.first.find('.') != std::string::npos; });
  EXPECT_EQ(standard, 97);
  // at() throws for a missing key, which fails the test, so these lines also prove each command is
  // present.
  for (const char* own : {"desktop_command", "retry_boot"}) EXPECT_EQ(t.allowed.at(own).size(), 3u) << own;
  for (const char* own : {"developer_tools", "developer_tools_reset"}) EXPECT_EQ(t.allowed.at(own).size(), 5u) << own;
  for (const char* none : {"autostart.enable", "updater.check", "window.set-title", "webview.create-webview"})
    EXPECT_FALSE(t.allowed.contains(none)) << none;
}

// The webview label equals the window label, the address is the app's bundled page, and the last
// field marks it as an own page.
Caller own(const char* window) { return Caller{window, window, "vorq://app/index.html", true}; }
Caller remote(const char* window, const char* url, const char* webview = nullptr) {
  // The webview label defaults to the window's, so an in-app browser case passes "vorq-web" to
  // differ from it.
  return Caller{window, webview ? webview : window, url, false};
}

TEST(AccessCheck, Cases) {
  const char* local = "http://127.0.0.1:3010/assistant/";
  const char* site = "https://vorqagent.example/assistant/";
  static const struct {
    const char* name;
    const char* command;
    Caller caller;
    // A case is admitted when check_access returns a value. Every refusal carries the same message
    // whatever its cause: an unknown command, a denial, or no matching grant.
    bool admitted;
  } kCases[] = {
      {"companion on its page", "desktop_command", remote("companion", "http://127.0.0.1:3010/companion/"), true},
      {"other port", "desktop_command", remote("companion", "http://127.0.0.1:3011/"), false},
      {"https on the service port", "desktop_command", remote("companion", "https://127.0.0.1:3010/"), false},
      {"splash own page", "desktop_command", own("splash"), true},
      {"flow own page", "desktop_command", own("flow"), true},
      {"logs own page", "desktop_command", own("logs"), true},
      {"main on the service", "desktop_command", remote("main", local), true},
      {"unknown window", "desktop_command", own("other"), false},
      {"unknown window on the service", "desktop_command", remote("other", local), false},
      {"developer tools from the splash", "developer_tools", own("splash"), true},
      {"retry from the splash", "retry_boot", own("splash"), true},
      {"foreign site in the in-app browser", "desktop_command", remote("main", "https://evil.example/", "vorq-web"),
       false},
      {"service page in the in-app browser", "desktop_command", remote("main", local, "vorq-web"), true},
      {"maker's site in the in-app browser", "desktop_command", remote("main", site, "vorq-web"), true},
      {"in-app browser outside main", "desktop_command", remote("other", local, "vorq-web"), false},
      {"maker's site in main", "desktop_command", remote("main", site), true},
      {"maker's site, retry", "retry_boot", remote("main", site), true},
      {"maker's site, developer tools", "developer_tools", remote("main", site), true},
      {"maker's site, developer reset", "developer_tools_reset", remote("main", site), true},
      {"maker's site, a look-alike host", "desktop_command", remote("main", "https://vorqagent.example.evil/"), false},
      {"devtools toggle from the splash", "webview.internal-toggle-devtools", own("splash"), false},
      {"devtools toggle from the companion", "webview.internal-toggle-devtools",
       remote("companion", "http://127.0.0.1:3010/companion/"), false},
      {"devtools toggle from logs", "webview.internal-toggle-devtools", own("logs"), false},
      {"devtools toggle from an unknown window", "webview.internal-toggle-devtools", own("other"), false},
      {"autostart binding", "autostart.enable", own("main"), false},
      {"updater binding", "updater.check", remote("main", local), false},
      {"window close", "window.close", own("logs"), true},
      {"drag", "window.start-dragging", own("splash"), true},
      {"event listen", "event.listen", remote("main", local), true},
      {"a call no capability grants", "window.set-title", own("main"), false},
      {"unknown command", "nothing_here", own("main"), false},
      // Own pages never match a URL pattern, remote pages never an own-pages grant.
      {"app address not marked own", "desktop_command", remote("splash", "vorq://app/index.html"), false},
      {"splash on the service (the caller rules refuse it later)", "desktop_command", remote("splash", local), true},
      {"opaque page", "desktop_command", remote("main", "about:blank"), false},
      {"unparsable address", "desktop_command", remote("main", "not an address"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = check_access(context().access, c.command, c.caller);
    EXPECT_EQ(r.has_value(), c.admitted);
    if (!r) {
      // The message does not tell a denied command from an ungranted one, so these cases cannot be
      // told apart by their text.
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessCheck, GrantsThatAdmit) {
  const auto& t = context().access;
  // check_access gives pointers to the admitting grants. `owner` picks out a grant scoped to
  // exactly the main window.
  auto owner = [](const CommandGrant* g) { return g->windows == std::vector<std::string>{"main"}; };

  // The maker's site reaches the developer commands only through "default".
  auto site = check_access(t, "developer_tools", remote("main", "https://vorqagent.example/"));
  ASSERT_TRUE(site);
  // One grant only, and it is not main-only, so the maker's site relies on "default" alone.
  ASSERT_EQ(site->size(), 1u);
  EXPECT_FALSE(owner(site->front()));

  // The local service in main matches both capabilities.
  auto local = check_access(t, "developer_tools_reset", remote("main", "http://127.0.0.1:3010/"));
  ASSERT_TRUE(local);
  // Two grants admit the local service in main, and exactly one of them is the main-only one.
  EXPECT_EQ(local->size(), 2u);
  EXPECT_EQ(std::count_if(local->begin(), local->end(), owner), 1);

  // The splash is admitted through "default" alone.
  auto splash = check_access(t, "developer_tools", own("splash"));
  ASSERT_TRUE(splash);
  EXPECT_EQ(splash->size(), 1u);
  // The splash's admitting grant has an own-pages context.
  EXPECT_TRUE(splash->front()->context.own_pages);
}

// A denial with an own-pages context refuses main even though its windows list names only
// "elsewhere", so denials match by context, not by window.
TEST(AccessCheck, DeniedGrantIgnoresWindows) {
  AccessTable t;
  t.allowed["x"] = {CommandGrant{{true, ""}, {"main"}, {}}};
  t.denied["x"] = {CommandGrant{{true, ""}, {"elsewhere"}, {}}};
  EXPECT_FALSE(check_access(t, "x", own("main")));
  // A denied grant for another context does not refuse.
  t.denied["x"] = {CommandGrant{{false, "http://127.0.0.1:3010/*"}, {"main"}, {}}};
  EXPECT_TRUE(check_access(t, "x", own("main")));
}

TEST(AccessCheck, WebViewPatternsMatchTheWebViewLabel) {
  AccessTable t;
  // The third grant field holds webview labels. The first caller sits in window main but in
  // webview vorq-web and is admitted; the second has webview main and is refused.
  t.allowed["x"] = {CommandGrant{{true, ""}, {}, {"vorq-web"}}};
  EXPECT_TRUE(check_access(t, "x", Caller{"main", "vorq-web", "vorq://app/", true}));
  EXPECT_FALSE(check_access(t, "x", Caller{"main", "main", "vorq://app/", true}));
}

}  // namespace
}  // namespace vorq::platform
