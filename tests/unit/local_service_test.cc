/*
 * Runs the loopback HTTP client against a TestService that answers with given bytes and records
 * each request it received. local_service_request writes an HTTP/1.0 request, reads the answer
 * within a byte cap and a deadline, and splits out status and body. post_desktop_action,
 * post_background_jobs and local_service_live build on it, while desktop_action_outcome and
 * background_jobs_outcome turn an answer, or its absence, into a note or an error text. Each case
 * opens its own TestService, so no state passes between cases.
 */
#include "core/local_service.h"

#include <gtest/gtest.h>

#include "support/test_service.h"

namespace vorq {
namespace {

using testing::TestService;

// A reply of exactly these bytes, with the other two Reply fields at {} and false.
TestService::Reply reply(std::string bytes) { return {std::move(bytes), {}, false}; }

// Pins the exact bytes: the request line, then Host, Connection: close and Accept, then the
// caller's headers in the order given. A request with a body adds Content-Type and Content-Length,
// here 14 for {"action":"x"}. With std::nullopt as the body, the request ends right after the
// caller's headers.
TEST(LocalServiceRequest, WritesTheRequestExactly) {
  TestService service(reply("HTTP/1.0 200 OK\r\n\r\n{}"));
  auto answer = local_service_request("POST", "/desktop/control", {{"Cookie", "a=1"}, {"X-Vorq", "1"}},
                                      std::string(R"({"action":"x"})"), 100, service.port());
  ASSERT_TRUE(answer);
  EXPECT_EQ(service.requests(1).at(0),
            "POST /desktop/control HTTP/1.0\r\n"
            "Host: 127.0.0.1:3010\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "Cookie: a=1\r\n"
            "X-Vorq: 1\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 14\r\n"
            "\r\n"
            R"({"action":"x"})");

  TestService get(reply("HTTP/1.0 200 OK\r\n\r\n"));
  ASSERT_TRUE(local_service_request("GET", "/api/live", {{"Cookie", "a=1"}}, std::nullopt, 100, get.port()));
  EXPECT_EQ(get.requests(1).at(0),
            "GET /api/live HTTP/1.0\r\nHost: 127.0.0.1:3010\r\nConnection: close\r\n"
            "Accept: application/json\r\nCookie: a=1\r\n\r\n");
}

// A CR or LF in any header value refuses the whole request, even when an earlier header is clean.
// The service records one request and it is empty, so none of its bytes arrived.
TEST(LocalServiceRequest, HeaderValueWithLineBreakSendsNothing) {
  static const struct {
    const char* name;
    const char* value;
  } kCases[] = {
      {"CR LF", "a=1\r\nX-Evil: 1"},
      {"lone LF", "a=1\nX-Evil: 1"},
      {"lone CR", "a=1\rX-Evil: 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestService service(reply("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_FALSE(local_service_request("GET", "/api/live", {{"X-Vorq", "1"}, {"Cookie", c.value}}, std::nullopt, 100,
                                       service.port()));
    auto requests = service.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "");
  }
}

// The head is 19 bytes, so the 64-byte answer carries a 45-byte body and is kept. One byte more,
// 65 in all, gives no answer at all rather than a shortened body.
TEST(LocalServiceRequest, AnswerCapIsInclusive) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const std::size_t cap = 64;
  const std::string exact = head + std::string(cap - head.size(), 'x');

  TestService at_cap(reply(exact));
  auto answer = local_service_request("GET", "/", {}, std::nullopt, cap, at_cap.port());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), cap - head.size());

  TestService over_cap(reply(exact + "x"));
  EXPECT_FALSE(local_service_request("GET", "/", {}, std::nullopt, cap, over_cap.port()));
}

// Together the cases show how the answer is read. The status is the second piece split on spaces,
// tabs, CR and LF, but not vertical tab. It is read as an unsigned number with at most one leading
// plus and must fit 16 bits. The body is every byte after the first CR LF CR LF, whatever
// Content-Length or Transfer-Encoding say. Only the header block must be valid UTF-8.
TEST(LocalServiceRequest, ParsesStatusAndBody) {
  static const struct {
    const char* name;
    std::string answer;
    std::optional<std::uint16_t> status;
    std::string body;
  } kCases[] = {
      {"not found, empty body", "HTTP/1.0 404 Not Found\r\n\r\n", 404, ""},
      {"runs of spaces", "HTTP/1.0    201     Created\r\n\r\nok", 201, "ok"},
      {"tab between pieces", "HTTP/1.1\t200\tOK\r\n\r\n", 200, ""},
      {"leading plus", "HTTP/1.0 +200 OK\r\n\r\n", 200, ""},
      {"leading zeros", "HTTP/1.0 0200 OK\r\n\r\n", 200, ""},
      {"largest code", "HTTP/1.0 65535 X\r\n\r\n", 65535, ""},
      {"code beyond 16 bits", "HTTP/1.0 65536 X\r\n\r\n", std::nullopt, ""},
      {"code of 2000000", "HTTP/1.0 2000000 X\r\n\r\n", std::nullopt, ""},
      {"plus alone", "HTTP/1.0 + X\r\n\r\n", std::nullopt, ""},
      {"minus sign", "HTTP/1.0 -1 X\r\n\r\n", std::nullopt, ""},
      {"two plus signs", "HTTP/1.0 ++1 X\r\n\r\n", std::nullopt, ""},
      {"no second piece", "HTTP/1.0\r\n\r\n", std::nullopt, ""},
      {"vertical tab is not white space", "HTTP/1.0\v200 OK\r\n\r\n", std::nullopt, ""},
      {"status from the next line", "HTTP/1.0\r\n200\r\n\r\n", 200, ""},
      {"no empty line", "HTTP/1.0 200 OK\r\nX: 1\r\n", std::nullopt, ""},
      {"empty answer", "", std::nullopt, ""},
      {"header block not UTF-8", "HTTP/1.0 200 \xff\r\n\r\n{}", std::nullopt, ""},
      {"body not UTF-8 is fine", "HTTP/1.0 200 OK\r\n\r\n\xff", 200, "\xff"},
      {"body holding CR LF CR LF", "HTTP/1.0 200 OK\r\nA: b\r\n\r\none\r\n\r\ntwo", 200, "one\r\n\r\ntwo"},
      {"header fields ignored", "HTTP/1.0 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\nab", 200,
       "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestService service(reply(c.answer));
    auto answer = local_service_request("GET", "/", {}, std::nullopt, 4096, service.port());
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST(LocalServiceRequest, NoServiceGivesNone) {
  EXPECT_FALSE(local_service_request("GET", "/", {}, std::nullopt, 100, TestService::unused_port()));
}

// Gives the offset of the first CR LF CR LF, so a second one inside the body never moves the end.
// A lone LF before it is skipped over, and three of its four bytes are not enough.
TEST(FindHeaderEnd, FirstOccurrence) {
  EXPECT_EQ(find_header_end("ab\r\n\r\ncd\r\n\r\n"), 2u);
  EXPECT_EQ(find_header_end("\r\n\r\n"), 0u);
  EXPECT_EQ(find_header_end("\r\n\r"), std::nullopt);
  EXPECT_EQ(find_header_end(""), std::nullopt);
  EXPECT_EQ(find_header_end("\n\r\n\r\n"), 1u);
}

// The action string is JSON-escaped inside {"action":...}, so its quotes arrive as \" in the body.
// The Cookie header comes before the X-Vorq marker here, the reverse of post_background_jobs.
TEST(PostDesktopAction, SendsCookieThenMarkerAndTheActionAsJson) {
  TestService service(reply("HTTP/1.0 200 OK\r\n\r\n{\"accepted\":true,\"note\":\"Opened.\"}"));
  auto note = post_desktop_action("vorq_session=abc", "open-\"data\"-folder", service.port());
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(*note, "Opened.");
  const std::string request = service.requests(1).at(0);
  EXPECT_NE(request.find("Accept: application/json\r\nCookie: vorq_session=abc\r\nX-Vorq: 1\r\nContent-Type"),
            std::string::npos)
      << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"action\":\"open-\\\"data\\\"-folder\"}")) << request;
}

TEST(PostDesktopAction, NoServiceIsItsOwnText) {
  auto result = post_desktop_action("vorq_session=abc", "restart-backend", TestService::unused_port());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The window service did not answer.");
}

// A body that is not a JSON object fails, and so does an accepted that is exactly false; any other
// accepted value, or none, passes. The text is the note whenever that key is present, otherwise
// the error. It must be a non-empty string, or the outcome fails with the generic text naming the
// status. A 403 fails even with a note.
TEST(PostDesktopAction, AnswerRules) {
  static const struct {
    const char* name;
    std::uint16_t status;
    std::string body;
    bool ok;
    std::string text;
  } kCases[] = {
      {"accepted with a note", 200, R"({"accepted":true,"note":"Done."})", true, "Done."},
      {"accepted without any text", 200, R"({"accepted":true})", false, "The desktop action was not accepted (HTTP 200)."},
      {"accepted key missing", 200, R"({"note":"Done."})", true, "Done."},
      {"accepted null does not reject", 200, R"({"accepted":null,"note":"Done."})", true, "Done."},
      {"accepted as a string does not reject", 200, R"({"accepted":"false","note":"Done."})", true, "Done."},
      {"rejected with an error", 200, R"({"accepted":false,"error":"No folder."})", false, "No folder."},
      {"rejected with a note", 200, R"({"accepted":false,"note":"Later."})", false, "Later."},
      {"note wins over error", 200, R"({"note":"N.","error":"E."})", true, "N."},
      {"error alone on success", 200, R"({"error":"E."})", true, "E."},
      {"forbidden with a note", 403, R"({"note":"Sign in first."})", false, "Sign in first."},
      {"null note hides the error", 200, R"({"note":null,"error":"E."})", false,
       "The desktop action was not accepted (HTTP 200)."},
      {"numeric note is empty", 200, R"({"note":5})", false, "The desktop action was not accepted (HTTP 200)."},
      {"body not JSON", 500, "oops", false, "The desktop action was not accepted (HTTP 500)."},
      {"answer is an array", 200, R"(["note"])", false, "The desktop action was not accepted (HTTP 200)."},
      {"empty note", 200, R"({"note":""})", false, "The desktop action was not accepted (HTTP 200)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = desktop_action_outcome(LocalServiceAnswer{c.status, c.body});
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error(), c.text);
  }
  // No answer at all gives the same text that post_desktop_action gives when no service is
  // listening.
  auto none = desktop_action_outcome(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The window service did not answer.");
}

// The body is the fixed {"do":"run_background_jobs"}, whatever the cookie holds. The cookie passes
// through with its semicolons as given, and here X-Vorq comes before Cookie.
TEST(PostBackgroundJobs, SendsMarkerThenCookieAndTheFixedBody) {
  TestService service(reply("HTTP/1.0 200 OK\r\n\r\n{\"ok\":true,\"message\":\"Started 2 jobs.\"}"));
  auto message = post_background_jobs("vorq_sid=s1; vorq_session=abc", service.port());
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(*message, "Started 2 jobs.");
  const std::string request = service.requests(1).at(0);
  EXPECT_TRUE(request.starts_with("POST /api/action HTTP/1.0\r\n")) << request;
  EXPECT_NE(request.find("Accept: application/json\r\nX-Vorq: 1\r\nCookie: vorq_sid=s1; vorq_session=abc\r\n"),
            std::string::npos)
      << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"do\":\"run_background_jobs\"}")) << request;
}

// Success needs ok to be boolean true and the status to be 200, so a string "true" or a 202 fails.
// The message is the text whenever it is present, and it must then be a string; otherwise error is
// used. A success may carry empty text, but a failure with neither falls back to the refusal
// naming the status.
TEST(PostBackgroundJobs, AnswerRules) {
  // The tail added to every generic refusal; the loop below appends it only to expected texts that
  // begin with the refusal wording.
  const std::string refused = ". Restart the backend if it runs older code.";
  static const struct {
    const char* name;
    std::uint16_t status;
    std::string body;
    bool ok;
    std::string text;
  } kCases[] = {
      {"ok without message", 200, R"({"ok":true})", true, ""},
      {"ok with message", 200, R"({"ok":true,"message":"Queued."})", true, "Queued."},
      {"ok with error only", 200, R"({"ok":true,"error":"E."})", true, "E."},
      {"ok as a string", 200, R"({"ok":"true","message":"Nope."})", false, "Nope."},
      {"ok false with error", 200, R"({"ok":false,"error":"Busy."})", false, "Busy."},
      {"ok but not 200", 202, R"({"ok":true,"message":"M."})", false, "M."},
      {"unauthorised empty object", 401, "{}", false, "The assistant refused (HTTP 401)"},
      {"non-string message hides error", 500, R"({"message":1,"error":"E."})", false,
       "The assistant refused (HTTP 500)"},
      {"body not JSON", 200, "ok", false, "The assistant refused (HTTP 200)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = background_jobs_outcome(LocalServiceAnswer{c.status, c.body});
    ASSERT_EQ(result.has_value(), c.ok);
    std::string expected = c.text.starts_with("The assistant refused") ? c.text + refused : c.text;
    EXPECT_EQ(c.ok ? *result : result.error(), expected);
  }
  auto none = post_background_jobs("vorq_session=abc", TestService::unused_port());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The assistant did not answer.");
}

// The probe looks only at the status. A 200 whose body is not JSON counts as alive, while a 503,
// an empty reply or no listener do not.
TEST(LiveProbe, AliveOnlyOnStatus200) {
  static const struct {
    const char* name;
    std::string answer;
    bool alive;
  } kCases[] = {
      {"200 with a body", "HTTP/1.0 200 OK\r\n\r\nnot json at all", true},
      {"200 without a body", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"503", "HTTP/1.0 503 Service Unavailable\r\n\r\n", false},
      {"no answer", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestService service(reply(c.answer));
    EXPECT_EQ(local_service_live("vorq_session=abc", service.port()), c.alive);
    EXPECT_TRUE(service.requests(1).at(0).starts_with("GET /api/live HTTP/1.0\r\n"));
  }
  EXPECT_FALSE(local_service_live("vorq_session=abc", TestService::unused_port()));
}

}  // namespace
}  // namespace vorq

namespace vorq {
namespace {

// An answer nested 100,000 deep (200 KB) once crashed the shell when the
// parsed value was copied; it is refused while it is parsed instead, and the
// command answers as for any answer it cannot read.
TEST(DeepAnswers, AreRefusedAtParseTimeAndAnsweredWithTheUsualText) {
  // 100,000 openings and as many closings make a 200,000-byte body. Parsing refuses it, so the
  // outcome is the generic not-accepted text for status 200.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  {
    TestService service(reply(head + deep));
    auto result = post_desktop_action("vorq_session=abc", "open-data-folder", service.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The desktop action was not accepted (HTTP 200).");
  }
  {
    // Within the smaller cap of this request.
    const std::string deep_30k = std::string(30'000, '[') + std::string(30'000, ']');
    // The 60,000-byte nesting sits inside an object that otherwise has ok true, so the depth alone
    // turns success into the refusal text.
    TestService service(reply(head + R"({"ok":true,"message":)" + deep_30k + "}"));
    auto result = post_background_jobs("vorq_session=abc", service.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The assistant refused (HTTP 200). Restart the backend if it runs older code.");
  }
}

// The whole exchange has one deadline, whatever each receive does: a valid
// answer trickled one byte at a time, or a header that never ends, gives up
// at the deadline (shortened here) with the "did not answer" text.
TEST(ExchangeDeadline, EndsATricklingOrEndlessAnswer) {
  using namespace std::chrono_literals;
  // Only the fourth limit differs from the quick case below, 400 ms against 5000 ms. The other
  // three stay at 2000 ms, longer than any single gap in these replies.
  const ExchangeLimits limits{2000ms, 2000ms, 2000ms, 400ms};
  // The trickled answer is 35 bytes, so at 50 ms a byte it takes about 1,750 ms. No single gap
  // comes near 2000 ms, yet the total runs past the 400 ms deadline.
  static const struct {
    const char* name;
    TestService::Reply reply;
  } kCases[] = {
      {"a valid answer, one byte every 50 ms", {"HTTP/1.0 200 OK\r\n\r\n{\"note\":\"Done.\"}", 50ms, false, {}}},
      {"a header that never ends", {"HTTP/1.0 200 OK\r\nX-Slow: " + std::string(200, 'a'), 20ms, true, {}}},
      {"a service that never answers", {"", 0ms, true, {}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestService service(c.reply);
    auto answer = local_service_request("POST", "/desktop/control", {}, std::string("{}"), kDesktopControlCap,
                                        service.port(), limits);
    EXPECT_FALSE(answer);
    EXPECT_EQ(desktop_action_outcome(answer).error(), "The window service did not answer.");
  }
  // The same trickle within the deadline is an answer like any other.
  TestService quick({"HTTP/1.0 200 OK\r\n\r\n{\"note\":\"Done.\"}", 1ms, false, {}});
  // At 1 ms a byte the same 35 bytes arrive in about 35 ms, well inside 5000 ms.
  auto answer = local_service_request("POST", "/desktop/control", {}, std::string("{}"), kDesktopControlCap,
                                      quick.port(), ExchangeLimits{2000ms, 2000ms, 2000ms, 5000ms});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*desktop_action_outcome(answer), "Done.");
}

}  // namespace
}  // namespace vorq
