#include "core/session_cookie.h"

#include <future>
#include <memory>
#include <optional>

#include "core/local_service.h"
#include "platform/url.h"

namespace vorq {
namespace {

using platform::fail;

constexpr std::size_t kCookieValueLimit = 4096;

std::unexpected<std::string> refusal() { return fail(std::string(kDeveloperRefusal)); }

bool is_cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

}  // namespace

bool shows_local_service_main(std::string_view label, std::string_view url) {
  auto parsed = platform::parse_url(url);
  return parsed && is_local_service_main(label, *parsed);
}

bool is_acceptable_cookie_value(std::string_view value) {
  if (value.empty() || value.size() > kCookieValueLimit) return false;
  for (unsigned char c : value)
    if (!is_cookie_octet(c)) return false;
  return true;
}

platform::Result<std::string> cookie_header_from(const std::vector<NamedCookie>& cookies) {
  std::string text;
  for (std::string_view name : {"vorq_sid", "vorq_session"}) {
    const NamedCookie* found = nullptr;
    for (const auto& cookie : cookies) {
      if (cookie.first != name) continue;
      // Two cookies of one name (different paths, say) leave it open which
      // session the service would see: refuse rather than pick one.
      if (found) return refusal();
      found = &cookie;
    }
    if (!found) continue;
    if (!is_acceptable_cookie_value(found->second)) return refusal();
    if (!text.empty()) text += "; ";
    text.append(name).append("=").append(found->second);
  }
  if (text.empty()) return refusal();
  return text;
}

platform::Result<std::string> session_cookie_header(platform::Platform& platform, std::string_view window,
                                                    std::chrono::milliseconds limit) {
  // The answer comes from the event-loop thread: waiting for it there would
  // never end.
  if (platform.on_loop_thread()) return refusal();
  auto promise = std::make_shared<std::promise<std::optional<std::vector<NamedCookie>>>>();
  auto future = promise->get_future();
  platform.post([&platform, promise, label = std::string(window)] {
    auto url = platform.webview_url(label);
    if (!url || !shows_local_service_main(label, *url)) {
      promise->set_value(std::nullopt);
      return;
    }
    platform.cookies_for(label, kDeveloperCookieAddress,
                         [promise](platform::Result<std::vector<NamedCookie>> cookies) {
                           if (cookies)
                             promise->set_value(std::move(*cookies));
                           else
                             promise->set_value(std::nullopt);
                         });
  });
  // A late answer goes to the promise, which the query's task still holds.
  if (future.wait_for(limit) != std::future_status::ready) return refusal();
  std::optional<std::vector<NamedCookie>> cookies;
  try {
    cookies = future.get();
  } catch (const std::future_error&) {
    // The loop ended and dropped the query unanswered.
    return refusal();
  }
  if (!cookies) return refusal();
  return cookie_header_from(*cookies);
}

}  // namespace vorq
