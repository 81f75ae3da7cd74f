/*
 * Tests the developer-access owner check end to end. parse_developer_response grants only a strict
 * HTTP/1.x 200 answer with one exact Content-Length, no Transfer-Encoding and a JSON object whose
 * enabled is the boolean true. cookie_header_from builds the Cookie text from the store's vorq_sid
 * and vorq_session cookies, and service_grants_developer_access sends it to a local TestService
 * under a cap on answer size and a deadline. check_developer_access and session_cookie_header read
 * the cookies through the test platform of a ServiceWindow, and every refusal carries the one text
 * kDeveloperRefusal.
 */
#include "features/developer/owner_check.h"

#include <gtest/gtest.h>

#include <future>

#include "support/service_window.h"
#include "support/test_service.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::TestService;

// A std::string copy, so both branches of the comparison in CookieHeader have one type and
// refusals compare as text.
const std::string kRefusal(kDeveloperRefusal);

// Header lines carry no final CRLF; this joins the header block and body with the blank line
// "\r\n\r\n".
std::string answer(std::string head, std::string body) { return head + "\r\n\r\n" + body; }

// Content-Length 16 is the exact size of {"enabled":true}, and 26 that of the body with "x":[1,2].
// Every other case breaks exactly one rule: version, status, length syntax or value, duplicate or
// extra framing headers, header syntax, UTF-8, or the type and value of enabled.
TEST(ParseDeveloperResponse, GrantsOnlyTheStrictAnswer) {
  const std::string ok = R"({"enabled":true})";
  static const struct {
    const char* name;
    std::string bytes;
    bool granted;
  } kCases[] = {
      {"HTTP/1.1 with content-length", answer("HTTP/1.1 200 OK\r\ncontent-length: 16", ok), true},
      {"HTTP/1.0, mixed-case name", answer("HTTP/1.0 200 OK\r\nCoNtEnT-LeNgTh: 16", ok), true},
      {"no reason phrase", answer("HTTP/1.0 200\r\nContent-Length: 16", ok), true},
      {"other headers ignored", answer("HTTP/1.0 200 OK\r\nX-A: b\r\nContent-Length: 16\r\nServer: s", ok), true},
      {"length with spaces and plus", answer("HTTP/1.0 200 OK\r\nContent-Length:  +16 \t", ok), true},
      {"length with leading zeros", answer("HTTP/1.0 200 OK\r\nContent-Length: 0016", ok), true},
      {"runs of spaces in the status line", answer("HTTP/1.1   200   OK\r\nContent-Length: 16", ok), true},
      {"other keys in the body", answer("HTTP/1.0 200 OK\r\nContent-Length: 26", R"({"enabled":true,"x":[1,2]})"),
       true},
      {"enabled as text", answer("HTTP/1.0 200 OK\r\nContent-Length: 18", R"({"enabled":"true"})"), false},
      {"enabled as 1", answer("HTTP/1.0 200 OK\r\nContent-Length: 13", R"({"enabled":1})"), false},
      {"enabled false", answer("HTTP/1.0 200 OK\r\nContent-Length: 17", R"({"enabled":false})"), false},
      {"enabled missing", answer("HTTP/1.0 200 OK\r\nContent-Length: 2", "{}"), false},
      {"body an array", answer("HTTP/1.0 200 OK\r\nContent-Length: 18", R"([{"enabled":true}])"), false},
      {"body not JSON", answer("HTTP/1.0 200 OK\r\nContent-Length: 15", R"({"enabled":true)"), false},
      {"no content-length", answer("HTTP/1.0 200 OK\r\nX-A: b", ok), false},
      {"second content-length", answer("HTTP/1.0 200 OK\r\nContent-Length: 16\r\ncontent-length: 16", ok), false},
      {"content-length one short", answer("HTTP/1.0 200 OK\r\nContent-Length: 15", ok), false},
      {"content-length one long", answer("HTTP/1.0 200 OK\r\nContent-Length: 17", ok), false},
      {"content-length empty", answer("HTTP/1.0 200 OK\r\nContent-Length: ", ok), false},
      {"content-length plus alone", answer("HTTP/1.0 200 OK\r\nContent-Length: +", ok), false},
      {"content-length minus", answer("HTTP/1.0 200 OK\r\nContent-Length: -16", ok), false},
      {"content-length with a unit", answer("HTTP/1.0 200 OK\r\nContent-Length: 16b", ok), false},
      {"content-length overflowing", answer("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999", ok), false},
      {"space before the colon", answer("HTTP/1.0 200 OK\r\nContent-Length : 16", ok), false},
      {"transfer-encoding", answer("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nTransfer-Encoding: chunked", ok), false},
      {"transfer-encoding of any value", answer("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nTRANSFER-ENCODING:", ok),
       false},
      {"header line without a colon", answer("HTTP/1.0 200 OK\r\nContent-Length: 16\r\nbroken", ok), false},
      {"HTTP/2", answer("HTTP/2 200 OK\r\nContent-Length: 16", ok), false},
      {"lower-case version", answer("http/1.1 200 OK\r\nContent-Length: 16", ok), false},
      {"status 201", answer("HTTP/1.1 201 Created\r\nContent-Length: 16", ok), false},
      {"status with a leading zero", answer("HTTP/1.1 0200 OK\r\nContent-Length: 16", ok), false},
      {"status with a plus", answer("HTTP/1.1 +200 OK\r\nContent-Length: 16", ok), false},
      {"no status code", answer("HTTP/1.1\r\nContent-Length: 16", ok), false},
      {"empty status line", answer("\r\nContent-Length: 16", ok), false},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n" + ok, false},
      {"shorter than four bytes", "\r\n\r", false},
      {"header block not UTF-8", answer("HTTP/1.1 200 OK\r\nX-A: \xff\r\nContent-Length: 16", ok), false},
  };
  // The trace names the case in each failure message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_developer_response(c.bytes), c.granted);
  }
}

// padded_head pads the X-Pad value so the header block, without the blank line, is exactly block
// bytes. 4096 passes and 4097 does not.
TEST(ParseDeveloperResponse, SizeLimits) {
  const std::string status = "HTTP/1.0 200 OK\r\nContent-Length: 16\r\nX-Pad: ";
  const std::string ok = R"({"enabled":true})";
  auto padded_head = [&](std::size_t block) { return status + std::string(block - status.size(), 'a'); };
  EXPECT_TRUE(parse_developer_response(answer(padded_head(4096), ok)));
  EXPECT_FALSE(parse_developer_response(answer(padded_head(4097), ok)));

  // The prefix {"enabled":true,"p":" is 21 bytes and the closing "} is 2, so size - 23 x's give a
  // body of exactly size bytes, and that size is its Content-Length.
  auto padded_body = [](std::size_t size) {
    std::string body = R"({"enabled":true,"p":")";
    body += std::string(size - body.size() - 2, 'x') + "\"}";
    return body;
  };
  std::string body = padded_body(4096);
  EXPECT_TRUE(parse_developer_response(answer("HTTP/1.0 200 OK\r\nContent-Length: 4096", body)));
  body = padded_body(4097);
  EXPECT_FALSE(parse_developer_response(answer("HTTP/1.0 200 OK\r\nContent-Length: 4097", body)));
}

// Only cookie octets are accepted: printable ASCII except space, double quote, comma, semicolon
// and backslash, and from 1 to 4096 bytes long.
TEST(CookieValue, OnlyCookieOctetsFromOneTo4096Bytes) {
  static const struct {
    const char* name;
    std::string value;
    bool accepted;
  } kCases[] = {
      {"token", "abc-DEF_123.~!#$%&'()*+/:<=>?@[]^`{|}", true},
      {"one byte", "a", true},
      {"4096 bytes", std::string(4096, 'a'), true},
      {"4097 bytes", std::string(4097, 'a'), false},
      {"empty", "", false},
      {"space", "a b", false},
      {"double quote", "a\"b", false},
      {"comma", "a,b", false},
      {"semicolon", "a;b", false},
      {"backslash", "a\\b", false},
      {"tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"control", std::string("a\0b", 3), false},
      {"non-ASCII", "caf\xc3\xa9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_acceptable_cookie_value(c.value), c.accepted);
  }
}

// Only vorq_sid and vorq_session are used, vorq_sid first and joined by "; ". Both names are
// matched case-sensitively. No such cookie, a repeated name or any bad value refuses the whole
// header.
TEST(CookieHeader, NamesInOrderAndRefusals) {
  static const struct {
    const char* name;
    std::vector<NamedCookie> cookies;
    std::optional<std::string> text;  // none: the refusal
  } kCases[] = {
      {"session only", {{"vorq_session", "s1"}}, "vorq_session=s1"},
      {"sid first whatever the store's order", {{"vorq_session", "s1"}, {"vorq_sid", "d2"}},
       "vorq_sid=d2; vorq_session=s1"},
      {"other cookies ignored", {{"theme", "dark"}, {"vorq_sid", "d2"}}, "vorq_sid=d2"},
      {"names are case-sensitive", {{"VORQ_SESSION", "s1"}}, std::nullopt},
      {"no cookie", {}, std::nullopt},
      {"two of one name", {{"vorq_sid", "a"}, {"vorq_sid", "b"}, {"vorq_session", "s"}}, std::nullopt},
      {"empty value", {{"vorq_session", ""}}, std::nullopt},
      {"bad value beside a good one", {{"vorq_sid", "a b"}, {"vorq_session", "s"}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto text = cookie_header_from(c.cookies);
    ASSERT_EQ(text.has_value(), c.text.has_value());
    // The text is compared on success and the error on refusal, which must then be exactly
    // kRefusal.
    EXPECT_EQ(text ? *text : text.error(), c.text ? *c.text : kRefusal);
  }
}

// The smallest granting answer, 55 bytes, which the service tests send.
const std::string kGranting = answer("HTTP/1.0 200 OK\r\nContent-Length: 16", R"({"enabled":true})");

TEST(ServiceGrantsDeveloperAccess, SendsTheExactRequest) {
  TestService service({kGranting});
  EXPECT_TRUE(service_grants_developer_access("vorq_session=s1", service.port()));
  EXPECT_EQ(service.requests(1).at(0),
            "GET /desktop/developer HTTP/1.0\r\nHost: 127.0.0.1:3010\r\nCookie: vorq_session=s1\r\n"
            "Connection: close\r\n\r\n");
}

TEST(ServiceGrantsDeveloperAccess, AnswerCapAndNoService) {
  // A granting answer with the largest body: its header block is padded so
  // the whole answer is 8192 bytes (examined and granted) or 8193 (refused
  // for its size, though its header block and body are each within limits).
  auto granting_answer = [](std::size_t total) {
    std::string body = R"({"enabled":true,"p":")";
    body += std::string(4096 - body.size() - 2, 'x') + "\"}";
    std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 4096\r\nX-Pad: ";
    head += std::string(total - 4 - body.size() - head.size(), 'a');
    return head + "\r\n\r\n" + body;
  };
  // Parsed alone the 8193-byte answer grants, so the refusal over the network below comes from the
  // cap on total bytes read.
  ASSERT_TRUE(parse_developer_response(granting_answer(8193)));
  TestService at_cap({granting_answer(8192)});
  EXPECT_TRUE(service_grants_developer_access("vorq_session=s1", at_cap.port()));
  TestService over_cap({granting_answer(8193)});
  EXPECT_FALSE(service_grants_developer_access("vorq_session=s1", over_cap.port()));
  // Nothing listens on this port, so the connection fails and access is refused.
  EXPECT_FALSE(service_grants_developer_access("vorq_session=s1", TestService::unused_port()));
}

TEST(ServiceGrantsDeveloperAccess, RefusedAtTheDeadlineWhenTheServiceTrickles) {
  // One byte every 200 ms: each receive returns in time, only the deadline
  // for the whole exchange can stop it before the answer ends (about 18 s).
  TestService service({kGranting, 200ms, false});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service_grants_developer_access("vorq_session=s1", service.port()));
  auto took = std::chrono::steady_clock::now() - start;
  // At least 2900 ms shows the refusal came from waiting out the deadline, not from an early
  // error.
  EXPECT_GE(took, 2900ms);
}

TEST(ServiceGrantsDeveloperAccess, RefusedAtTheDeadlineWhenTheServiceNeverCloses) {
  // The request asks for Connection: close, but this service never closes after its answer, so the
  // exchange ends only at the deadline.
  TestService service({kGranting, 0ms, true});
  EXPECT_FALSE(service_grants_developer_access("vorq_session=s1", service.port()));
}

using OwnerCheck = testing::ServiceWindow;

TEST(CheckDeveloperAccess, GrantsWithTheSessionCookie) {
  OwnerCheck check;
  check.platform.set_cookies("main", {{"vorq_session", "tok"}});
  TestService service({kGranting});
  // On a grant the result is the Cookie header text that was sent.
  auto access = check.run([&] { return check_developer_access(check.platform, "main", service.port()); });
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(*access, "vorq_session=tok");
  EXPECT_NE(service.requests(1).at(0).find("\r\nCookie: vorq_session=tok\r\n"), std::string::npos);
  // Two cookie queries: the check reads the cookies again after the service answers and compares
  // them.
  EXPECT_EQ(check.platform.cookie_queries(), 2);
  EXPECT_EQ(check.platform.ops().back(), "cookies_for main http://127.0.0.1:3010/desktop/developer");
}

TEST(CheckDeveloperAccess, RefusedWithoutAnyRequest) {
  static const struct {
    const char* name;
    const char* window;
    const char* url;
    std::vector<NamedCookie> cookies;
    bool query_fails;
  } kCases[] = {
      {"another window", "splash", "http://127.0.0.1:3010/assistant/", {{"vorq_session", "t"}}, false},
      {"default port", "main", "http://127.0.0.1/assistant/", {{"vorq_session", "t"}}, false},
      {"other port", "main", "http://127.0.0.1:30100/", {{"vorq_session", "t"}}, false},
      {"https", "main", "https://127.0.0.1:3010/", {{"vorq_session", "t"}}, false},
      {"with a user name", "main", "http://u@127.0.0.1:3010/", {{"vorq_session", "t"}}, false},
      {"localhost", "main", "http://localhost:3010/", {{"vorq_session", "t"}}, false},
      {"nothing loaded yet", "main", "", {{"vorq_session", "t"}}, false},
      {"no cookie", "main", "http://127.0.0.1:3010/", {}, false},
      {"duplicate cookie", "main", "http://127.0.0.1:3010/", {{"vorq_sid", "a"}, {"vorq_sid", "b"}}, false},
      {"value with a space", "main", "http://127.0.0.1:3010/", {{"vorq_session", "a b"}}, false},
      {"value of 4097 bytes", "main", "http://127.0.0.1:3010/", {{"vorq_session", std::string(4097, 'a')}}, false},
      {"cookie query fails", "main", "http://127.0.0.1:3010/", {{"vorq_session", "t"}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OwnerCheck check(c.url);
    // The splash window gets the same URL, so in the first case only the window label is wrong.
    ASSERT_TRUE(check.platform.create_window({WindowConfig{.label = "splash"}, {}, {}}));
    check.platform.fire_page_load("splash", c.url);
    check.platform.set_cookies(c.window, c.cookies);
    if (c.query_fails) check.platform.fail_operation("cookies_for", "store unavailable");
    TestService service({kGranting});
    auto access = check.run([&] { return check_developer_access(check.platform, c.window, service.port()); });
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error(), kRefusal);
    // No request within 0 ms shows no connection was made.
    EXPECT_TRUE(service.requests(0, 0ms).empty());
  }
}

TEST(CheckDeveloperAccess, RefusedWhenTheCookieChangesDuringTheCheck) {
  OwnerCheck check;
  check.platform.set_cookies("main", {{"vorq_session", "old"}});
  // The sign-in changes while the service is answering.
  TestService service({kGranting, 0ms, false, [&](const std::string&) {
                         check.platform.set_cookies("main", {{"vorq_session", "new"}});
                       }});
  auto access = check.run([&] { return check_developer_access(check.platform, "main", service.port()); });
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error(), kRefusal);
  EXPECT_EQ(check.platform.cookie_queries(), 2);
}

TEST(SessionCookieHeader, RefusedRatherThanWaitingForeverOnTheEventLoopThread) {
  OwnerCheck check;
  check.platform.set_cookies("main", {{"vorq_session", "tok"}});
  check.platform.run_pending();  // the test thread is now the event-loop thread
  // The test thread now runs the loop that would answer the cookie query, so waiting here could
  // never end; the refusal comes at once.
  auto text = session_cookie_header(check.platform, "main");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), kRefusal);
}

// A cookie store that never answers, or a loop that never runs the query,
// ends in the refusal once the limit has passed, rather than holding the
// worker that asked (a command's, the restart's) for good. An answer that
// comes after that goes to nobody.
TEST(SessionCookieHeader, RefusedWhenTheCookieQueryIsNeverAnswered) {
  // Both ways the query can go unanswered: the loop runs but the store never answers, or the call
  // waits on another thread while nobody runs the loop. The limit is 50 ms.
  for (bool loop_runs : {true, false}) {
    SCOPED_TRACE(loop_runs ? "the cookie store does not answer" : "the loop does not run");
    OwnerCheck check;
    check.platform.set_cookies("main", {{"vorq_session", "tok"}});
    if (loop_runs) check.platform.never_answer_cookies();
    auto ask = [&] { return session_cookie_header(check.platform, "main", 50ms); };
    auto text = loop_runs ? check.run(ask) : std::async(std::launch::async, ask).get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), kRefusal);
    // Running the loop after the refusal lets the late query run, and the single recorded query
    // shows that none was repeated.
    check.platform.run_pending();
    EXPECT_EQ(check.platform.cookie_queries(), 1);
  }
}

TEST(CheckDeveloperAccess, RefusedWhenTheServiceDoesNotGrant) {
  OwnerCheck check;
  check.platform.set_cookies("main", {{"vorq_session", "tok"}});
  TestService service({answer("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nTransfer-Encoding: chunked",
                              R"({"enabled":true})")});
  auto access = check.run([&] { return check_developer_access(check.platform, "main", service.port()); });
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error(), kRefusal);
  // developer_gate_task gives the refusal text itself as its result.
  auto gate = check.run([&] { return developer_gate_task(check.platform, "main"); });
  EXPECT_EQ(gate, kRefusal);
}

}  // namespace
}  // namespace vorq
