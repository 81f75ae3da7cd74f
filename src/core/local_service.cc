/*
 * Speaks plain HTTP/1.0 to a local service on the loopback interface. local_service_request builds
 * the request, reads the whole answer up to a byte cap within the exchange limits, and returns the
 * status and the body. The post_ helpers and local_service_live each send one fixed request. The
 * outcome functions turn an answer into success text or a failure text for the page.
 * is_local_service_address decides which page addresses count as this service.
 */
#include "core/local_service.h"

#include <chrono>

#include "core/loopback.h"
#include "core/text.h"
#include "platform/json_read.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::json;

// The largest piece asked of one read; the cap below can make it smaller.
constexpr std::size_t kReadPiece = 16 * 1024;

// ASCII white space as the status line is split here; a vertical tab is not included.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits on runs of white space and drops empty pieces. For example, "HTTP/1.0  200 OK" gives
// "HTTP/1.0", "200" and "OK".
std::vector<std::string_view> split_on_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) pieces.push_back(s.substr(start, i - start));
  }
  return pieces;
}

// The text of `first` when present, else of `second`; a present value that is
// not a string gives the empty text and hides `second`.
std::string message_of(const json& answer, const char* first, const char* second) {
  // An answer that is not a JSON object has no message.
  if (!answer.is_object()) return {};
  const json* value = nullptr;
  if (auto it = answer.find(first); it != answer.end())
    value = &*it;
  else if (auto it2 = answer.find(second); it2 != answer.end())
    value = &*it2;
  if (!value || !value->is_string()) return {};
  return value->get<std::string>();
}

// Depth-limited: an answer nested far deeper than any real one would overflow
// the stack of whatever copies it next.
json parse_or_null(const std::string& body) { return platform::parse_json_limited(body).value_or(json(nullptr)); }

}  // namespace

// The offset of the blank line, which is also the length of the header block; the body starts 4
// bytes further on.
std::optional<std::size_t> find_header_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Takes the second white-space piece of the whole block. For example, "HTTP/1.1 404 Not Found"
// gives 404; a value above 65535, or a block with fewer than two pieces, gives nothing.
std::optional<std::uint16_t> parse_status_code(std::string_view header_block) {
  auto pieces = split_on_space(header_block);
  if (pieces.size() < 2) return std::nullopt;
  auto value = parse_decimal(pieces[1]);
  if (!value || *value > UINT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<LocalServiceAnswer> local_service_request(std::string_view method, std::string_view path,
                                                        const HeaderList& headers,
                                                        const std::optional<std::string>& body, std::size_t cap,
                                                        std::uint16_t port, const ExchangeLimits& limits) {
  // Each call below is also held to what is left of the whole exchange: a
  // service that trickles its answer, or never ends its header, must not hold
  // a command longer than the three limits together.
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  // Each phase's own limit is cut to what is left of the total. For example, with 0.5 s of the
  // total left, a 2 s receive limit becomes 0.5 s.
  auto left = [&](std::chrono::microseconds limit) {
    auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    return std::min(limit, rest);
  };
  auto socket = connect_loopback(port, left(limits.connect));
  if (!socket) return std::nullopt;
  // A deadline already spent ends the exchange rather than setting a zero or negative limit.
  if (left(limits.send).count() <= 0 || !set_send_limit(*socket, left(limits.send))) return std::nullopt;

  std::string request;
  // HTTP/1.0 with Connection: close means the service ends the answer by closing, which the read
  // loop sees as a read of zero bytes.
  request.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
  request.append("Host: 127.0.0.1:3010\r\nConnection: close\r\nAccept: application/json\r\n");
  for (const auto& [name, value] : headers) {
    // A line break in a value would let it add headers of its own.
    if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    request.append(name).append(": ").append(value).append("\r\n");
  }
  if (body) {
    request.append("Content-Type: application/json\r\n");
    // Content-Length is the body's size in bytes.
    request.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n\r\n");
    request.append(*body);
  } else {
    request.append("\r\n");
  }
  if (!send_all(*socket, request)) return std::nullopt;

  std::string received;
  // Reading up to cap + 1 bytes shows whether the answer is longer than the cap. An answer that
  // reaches cap + 1 fails the size check after the loop.
  const std::size_t limit = cap + 1;
  while (received.size() < limit) {
    auto wait = left(limits.receive);
    if (wait.count() <= 0 || !set_receive_limit(*socket, wait)) return std::nullopt;
    // Each read asks for at most what is left below the limit. For example, with cap 1000 the
    // first read asks for at most 1001 bytes, not 16 KiB.
    auto n = receive_some(*socket, received, std::min(kReadPiece, limit - received.size()));
    if (!n) return std::nullopt;
    // Zero bytes means the service closed the connection, so the answer is complete.
    if (*n == 0) break;
  }
  socket->close();
  if (received.size() > cap) return std::nullopt;

  auto end = find_header_end(received);
  if (!end) return std::nullopt;
  std::string_view block(received.data(), *end);
  // Only the header block must be valid UTF-8; the body is passed on unchecked.
  if (!is_valid_utf8(block)) return std::nullopt;
  auto status = parse_status_code(block);
  if (!status) return std::nullopt;
  // The body is everything after the four bytes of the blank line.
  return LocalServiceAnswer{*status, received.substr(*end + 4)};
}

// The answer is rejected when the status is not 200 or "accepted" is false. The text comes from
// "note", else "error". For example, 200 with {"note":"done"} gives "done"; 200 with
// {"accepted":false,"note":"x"} fails with "x"; 500 with no text fails with the HTTP 500 message.
// An empty message fails even when accepted.
platform::Result<std::string> desktop_action_outcome(const std::optional<LocalServiceAnswer>& answer) {
  if (!answer) return fail("The window service did not answer.");
  json value = parse_or_null(answer->body);
  std::string message = message_of(value, "note", "error");
  bool rejected = answer->status != 200;
  if (value.is_object()) {
    auto it = value.find("accepted");
    if (it != value.end() && it->is_boolean() && !it->get<bool>()) rejected = true;
  }
  if (message.empty())
    return fail("The desktop action was not accepted (HTTP " + std::to_string(answer->status) + ").");
  if (rejected) return fail(std::move(message));
  return message;
}

platform::Result<std::string> post_desktop_action(std::string_view cookie, std::string_view action,
                                                  std::uint16_t port) {
  // The replace handler turns invalid UTF-8 in the action into replacement characters instead of
  // throwing.
  std::string body = json{{"action", std::string(action)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = local_service_request("POST", "/desktop/control", {{"Cookie", std::string(cookie)}, {"X-Vorq", "1"}},
                                      body, kDesktopControlCap, port);
  return desktop_action_outcome(answer);
}

// Success needs both status 200 and a boolean "ok" that is true; the success text may then be
// empty. Any other answer fails with its "message" or "error" text, or else with the generic text
// that carries the status.
platform::Result<std::string> background_jobs_outcome(const std::optional<LocalServiceAnswer>& answer) {
  if (!answer) return fail("The assistant did not answer.");
  json value = parse_or_null(answer->body);
  std::string message = message_of(value, "message", "error");
  bool ok = false;
  if (answer->status == 200 && value.is_object()) {
    auto it = value.find("ok");
    ok = it != value.end() && it->is_boolean() && it->get<bool>();
  }
  if (ok) return message;
  if (!message.empty()) return fail(std::move(message));
  return fail("The assistant refused (HTTP " + std::to_string(answer->status) +
              "). Restart the backend if it runs older code.");
}

platform::Result<std::string> post_background_jobs(std::string_view cookie, std::uint16_t port) {
  auto answer = local_service_request("POST", "/api/action", {{"X-Vorq", "1"}, {"Cookie", std::string(cookie)}},
                                      std::string(R"({"do":"run_background_jobs"})"), kApiActionCap, port);
  return background_jobs_outcome(answer);
}

// Only the status matters; an answer of 200 means live, whatever its body.
bool local_service_live(std::string_view cookie, std::uint16_t port) {
  auto answer = local_service_request("GET", "/api/live", {{"Cookie", std::string(cookie)}}, std::nullopt, kApiLiveCap,
                                      port);
  return answer && answer->status == 200;
}

bool is_local_service_address(const platform::Url& url) {
  return url.scheme == "http" && url.host == "127.0.0.1" && url.port == 3010 && url.username.empty() &&
         !url.password;
}

bool is_local_service_main(std::string_view label, const platform::Url& url) {
  return label == "main" && is_local_service_address(url);
}

}  // namespace vorq
