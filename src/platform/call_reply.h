// The answer to one page call. The page's promise waits on it, so every call
// gets exactly one answer: the first reply given, or, when every copy of the
// reply function is dropped unanswered, kNoAnswer.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace vorq::platform {

inline constexpr const char* kNoAnswer = "The command ended without an answer.";

// A JSON answer as the page receives it: compact, invalid text replaced
// rather than thrown on.
std::string answer_text(const json& value);

// Sends the answer to the page (ok, then the JSON answer or the failure
// text). Called at most once, on the event-loop thread, and destroyed in the
// same turn, so whatever it holds of the call goes with it.
using SendAnswer = std::function<void(bool ok, const std::string& text)>;

// A reply function for the call that `send` answers. It may be called and
// dropped on any thread; on the event-loop thread the answer is sent at once,
// elsewhere it is posted to `p`, which must outlive the reply.
Reply call_reply(Platform& p, SendAnswer send);

}  // namespace vorq::platform
