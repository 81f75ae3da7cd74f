// Answers that commands of every feature give in the same words, and the
// main window as a command needs it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/platform.h"

namespace vorq {

// The one refusal text of page commands.
inline constexpr std::string_view kRefusal = "That desktop command was refused.";
inline constexpr std::string_view kMainClosed = "The main window is closed.";

// Window and web-view operations of a command wait this long for the
// event-loop thread.
inline constexpr auto kWindowLimit = std::chrono::seconds(2);

// The window `main`, or "The main window is closed." when there is none.
// Not on the event-loop thread's behalf: it waits up to kWindowLimit for that
// thread, and a thread that does not answer by then gives the loop call's
// own failure ("The window did not answer in time.").
platform::Result<std::string> main_window_or_error(App& app);

}  // namespace vorq
