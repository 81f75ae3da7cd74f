// The owner check: whether the main web view's session belongs to the
// signed-in owner of the local service, asked of the service itself with one
// strict HTTP/1.0 request.
//
// Every refusal is the one text `kDeveloperRefusal`; nothing tells the caller
// which step failed. Blocking: never call these on the event-loop thread (the
// cookie query waits for that thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/local_service.h"
#include "core/session_cookie.h"
#include "platform/platform.h"

namespace vorq {

// Sends GET /desktop/developer with `cookie` to the service and judges its
// answer; the whole exchange ends within 3 s of the call.
bool service_grants_developer_access(std::string_view cookie, std::uint16_t port = kLocalServicePort);

// The cookie text when the owner check grants access; else the refusal. The
// cookie text is read again after the service answered and must not have
// changed. Blocks for about 3 s at most plus the two cookie queries.
platform::Result<std::string> check_developer_access(platform::Platform& platform, std::string_view window,
                                                     std::uint16_t port = kLocalServicePort);

// True only for a granting answer: HTTP/1.0 or 1.1 with status 200, exactly
// one content-length equal to the body's length, no transfer-encoding, and a
// body holding {"enabled": true}.
bool parse_developer_response(std::string_view bytes);
bool developer_answer_enabled(std::string_view body);

// The developer gate of the dispatcher: nothing when access is granted, else
// the refusal text.
std::optional<std::string> developer_gate_task(platform::Platform& platform, std::string_view window);

}  // namespace vorq
