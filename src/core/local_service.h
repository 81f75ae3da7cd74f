// The shell's client of the desktop host's local web service on
// 127.0.0.1:3010: one-shot HTTP/1.0 exchanges written and read on a plain TCP
// socket, and the three requests built on them.
//
// Every call blocks its thread for the whole exchange (at most 2 s to
// connect, 5 s per send, 20 s per receive, and 27 s for all of it together)
// and must not run on the event-loop thread. Nothing is shared between calls; any number may run at once. The
// `port` parameters exist so tests can stand up their own service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/url.h"

namespace vorq {

inline constexpr std::uint16_t kLocalServicePort = 3010;

inline constexpr std::size_t kDesktopControlCap = 524'288;
inline constexpr std::size_t kApiActionCap = 65'536;
inline constexpr std::size_t kApiLiveCap = 4'194'304;

// Time limits of one exchange; `total` bounds the whole of it, however the
// service spreads its answer over time. Tests shorten them.
struct ExchangeLimits {
  std::chrono::milliseconds connect{2'000};
  std::chrono::milliseconds send{5'000};
  std::chrono::milliseconds receive{20'000};
  std::chrono::milliseconds total{27'000};
};

// Header name and value pairs, sent in the order of the list.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LocalServiceAnswer {
  std::uint16_t status = 0;
  std::string body;  // the bytes after the header block
};

// One exchange with the service. None stands for every failure: no
// connection, a header value holding CR or LF (then nothing is sent), a failed
// or stalled send or receive, an answer longer than `cap` bytes, no blank line
// after the header block, a header block that is not UTF-8, no parsable
// status, an exchange that outlasts `limits.total`. The answer's header
// fields are not examined.
std::optional<LocalServiceAnswer> local_service_request(std::string_view method, std::string_view path,
                                                        const HeaderList& headers,
                                                        const std::optional<std::string>& body, std::size_t cap,
                                                        std::uint16_t port = kLocalServicePort,
                                                        const ExchangeLimits& limits = {});

// Index of the first CR LF CR LF in `bytes`.
std::optional<std::size_t> find_header_end(std::string_view bytes);

// The status code of an answer's header block: its second white-space
// separated piece as an unsigned 16-bit decimal number.
std::optional<std::uint16_t> parse_status_code(std::string_view header_block);

// POST /desktop/control {"action": action}: the service's note, or a failure
// text meant for the user.
platform::Result<std::string> post_desktop_action(std::string_view cookie, std::string_view action,
                                                  std::uint16_t port = kLocalServicePort);
// How an answer (or none) to /desktop/control turns into a note or a failure.
platform::Result<std::string> desktop_action_outcome(const std::optional<LocalServiceAnswer>& answer);

// POST /api/action asking for the background jobs: the assistant's message
// (possibly empty), or a failure text meant for the user.
platform::Result<std::string> post_background_jobs(std::string_view cookie, std::uint16_t port = kLocalServicePort);
platform::Result<std::string> background_jobs_outcome(const std::optional<LocalServiceAnswer>& answer);

// GET /api/live: true exactly when the service answered with status 200.
bool local_service_live(std::string_view cookie, std::uint16_t port = kLocalServicePort);

// http://127.0.0.1 with the port 3010 written out and no credentials; the
// path is not examined.
bool is_local_service_address(const platform::Url& url);

// Label "main" showing the local service: the one window whose pages may
// speak for the local service's signed-in owner.
bool is_local_service_main(std::string_view label, const platform::Url& url);

}  // namespace vorq
