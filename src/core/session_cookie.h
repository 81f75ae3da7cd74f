// The session cookie text every request to the local service carries, and
// the one refusal of everything that needs a signed-in owner.
//
// Blocking: never call session_cookie_header on the event-loop thread (the
// cookie query waits for that thread).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vorq {

inline constexpr std::string_view kDeveloperRefusal =
    "Developer tools require a signed-in owner and the local desktop service.";

// The address whose cookies make up the session cookie text.
inline constexpr std::string_view kDeveloperCookieAddress = "http://127.0.0.1:3010/desktop/developer";

using platform::NamedCookie;

// is_local_service_main for an address still to be parsed.
bool shows_local_service_main(std::string_view label, std::string_view url);

// 1 to 4096 bytes, each a cookie octet (printable ASCII without space, double
// quote, comma, semicolon and backslash).
bool is_acceptable_cookie_value(std::string_view value);

// The cookie text from the cookies of the store: `vorq_sid` then
// `vorq_session`, each "name=value", joined by "; ". A duplicate, a value that
// is not acceptable, or neither cookie: the refusal.
platform::Result<std::string> cookie_header_from(const std::vector<NamedCookie>& cookies);

// How long the cookie query may take: as long as the main window's opening
// waits for the same cookie store, so that a loop which is only slow still
// answers, while a worker never waits for good on one that does not.
inline constexpr std::chrono::milliseconds kCookieQueryLimit = std::chrono::seconds(30);

// The cookie text for the web view of `window`, which must be the main window
// showing the local service. Waits up to `limit` for the event-loop thread to
// answer the cookie query; no answer by then is the refusal.
platform::Result<std::string> session_cookie_header(platform::Platform& platform, std::string_view window,
                                                    std::chrono::milliseconds limit = kCookieQueryLimit);

}  // namespace vorq
