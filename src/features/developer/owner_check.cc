/*
 * Decides whether the local service grants developer access for a session. It sends the service
 * one HTTP/1.0 request carrying the window's cookie and parses the whole answer strictly.
 * service_grants_developer_access connects, sends and reads until the peer closes, under one 3 s
 * deadline and an 8192-byte cap. parse_developer_response checks the status line, the headers and
 * the body length before developer_answer_enabled reads the JSON body. check_developer_access
 * reads the cookie before and after the exchange, so a changed session is refused.
 */
#include "features/developer/owner_check.h"

#include <chrono>
#include <future>
#include <memory>

#include "core/loopback.h"
#include "core/session_cookie.h"
#include "core/text.h"
#include "features/developer/developer_tools.h"
#include "platform/json_read.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::json;
using std::chrono::steady_clock;

constexpr auto kCheckDeadline = 3s;
constexpr auto kConnectLimit = 1s;
constexpr auto kSendLimit = 1s;
constexpr std::size_t kReadPiece = 1024;
constexpr std::size_t kAnswerCap = 8192;
constexpr std::size_t kHeaderBlockLimit = 4096;
constexpr std::size_t kBodyLimit = 4096;

std::unexpected<std::string> refusal() { return fail(std::string(kDeveloperRefusal)); }

// Vertical tab is no separator between the pieces of the status line; trim adds it for header
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII only: bytes outside A-Z must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return is_space(c) || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first two white-space separated pieces of the status line.
std::pair<std::string_view, std::string_view> version_and_code(std::string_view line) {
  std::string_view pieces[2];
  std::size_t found = 0, i = 0;
  while (found < 2 && i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) pieces[found++] = line.substr(start, i - start);
  }
  // Missing pieces stay empty: a status line of just "HTTP/1.1" gives an empty code, and the 200
  // check refuses it.
  return {pieces[0], pieces[1]};
}

}  // namespace

bool service_grants_developer_access(std::string_view cookie, std::uint16_t port) {
  // Taken before connecting, so connect and send time count against the 3 s too.
  const auto deadline = steady_clock::now() + kCheckDeadline;
  auto socket = connect_loopback(port, kConnectLimit);
  if (!socket || !set_send_limit(*socket, kSendLimit)) return false;
  std::string request = "GET /desktop/developer HTTP/1.0\r\nHost: 127.0.0.1:3010\r\nCookie: ";
  request.append(cookie).append("\r\nConnection: close\r\n\r\n");
  if (!send_all(*socket, request)) return false;

  std::string received;
  while (true) {
    // The receive timeout is cut each round to the time left, so a slow peer cannot stretch the
    // read past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    if (!set_receive_limit(*socket, left)) return false;
    auto n = receive_some(*socket, received, kReadPiece);
    if (!n) return false;
    // Zero bytes means the peer closed, which Connection: close asks for; only then is the answer
    // complete.
    if (*n == 0) break;
    // Checked after each piece, so an answer is refused as soon as it exceeds 8192 bytes, even
    // before it ends.
    if (received.size() > kAnswerCap) return false;
  }
  socket->close();
  return parse_developer_response(received);
}

platform::Result<std::string> check_developer_access(platform::Platform& platform, std::string_view window,
                                                     std::uint16_t port) {
  auto cookie = session_cookie_header(platform, window);
  // A cookie failure is passed on with its own error, not as the refusal.
  if (!cookie) return cookie;
  if (!service_grants_developer_access(*cookie, port)) return refusal();
  // A sign-out or a new session while the service answered must not be
  // granted on the strength of the old cookie.
  auto again = session_cookie_header(platform, window);
  if (!again) return again;
  // The whole cookie texts are compared, so any change counts as a new session.
  if (*again != *cookie) return refusal();
  return cookie;
}

bool parse_developer_response(std::string_view bytes) {
  auto end = find_header_end(bytes);
  // The block must end within 4096 bytes; the body starts 4 bytes after the end, past the blank
  // line.
  if (!end || *end > kHeaderBlockLimit) return false;
  std::string_view block = bytes.substr(0, *end);
  if (!is_valid_utf8(block)) return false;

  std::optional<std::uint64_t> content_length;
  bool first = true;
  while (true) {
    // Lines are split on CRLF only; the block stops before the blank line, so the last line has no
    // CRLF, and npos ends the loop after handling it.
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    if (first) {
      auto [version, code] = version_and_code(line);
      // Status must be exactly 200 on HTTP/1.0 or 1.1, so "HTTP/1.1 204" and "HTTP/2 200" are both
      // refused.
      if ((version != "HTTP/1.0" && version != "HTTP/1.1") || code != "200") return false;
      first = false;
    } else {
      auto colon = line.find(':');
      // A header line without a colon refuses the whole answer.
      if (colon == std::string_view::npos) return false;
      std::string_view name = line.substr(0, colon);
      // Any transfer-encoding header refuses, so the body length comes from content-length alone.
      if (equals_ignoring_ascii_case(name, "transfer-encoding")) return false;
      if (equals_ignoring_ascii_case(name, "content-length")) {
        // A second content-length refuses even when it equals the first.
        if (content_length) return false;
        content_length = parse_decimal(trim(line.substr(colon + 1)));
        if (!content_length) return false;
      }
    }
    if (eol == std::string_view::npos) break;
    block.remove_prefix(eol + 2);
  }
  if (!content_length) return false;
  std::string_view body = bytes.substr(*end + 4);
  // Exact match: content-length 16 with a 17-byte body is refused.
  if (body.size() != *content_length) return false;
  return developer_answer_enabled(body);
}

bool developer_answer_enabled(std::string_view body) {
  // Bodies over 4096 bytes are refused before parsing.
  if (body.size() > kBodyLimit) return false;
  auto value = platform::parse_json_limited(body);
  if (!value || !value->is_object()) return false;
  auto it = value->find("enabled");
  // Only a JSON true counts; the string "true" or the number 1 is refused.
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> developer_gate_task(platform::Platform& platform, std::string_view window) {
  auto access = check_developer_access(platform, window);
  // Nothing means granted; the cookie text is dropped.
  if (access) return std::nullopt;
  return access.error();
}

}  // namespace vorq
