// The main window's developer tools (the web inspector) and the commands that
// open and close them. Opening is for the signed-in owner only (owner_check.h);
// closing is always allowed to the main window on the local service.
//
// Blocking: call from a command's worker thread, never from the event-loop
// thread. The inspector itself opens and closes later, on the event-loop
// thread; these calls do not wait for it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/local_service.h"
#include "core/session_cookie.h"
#include "platform/platform.h"

namespace vorq {

// Title that marks another program's developer-tools window for this service.
inline constexpr std::string_view kDevtoolsTitlePrefix = "DevTools - 127.0.0.1:3010";

// Asks the event loop to open the inspector of `window`'s web view in a
// window of its own.
platform::Status open_developer_tools(platform::Platform& platform, std::string_view window);
// Asks the event loop to close it, and every developer-tools window found.
platform::Status close_developer_tools(platform::Platform& platform, std::string_view window);
// The visible developer-tools windows: the main view's inspector window and
// any window titled for this service. Empty when the loop does not answer.
std::vector<std::uint64_t> find_devtools_windows(platform::Platform& platform);

// The desktop command dev:devtools on the main window, after the owner check:
// closes the developer tools when any window of them is open, else opens them.
platform::Status toggle_developer_tools(platform::Platform& platform, std::string_view main_window);

// Bodies of the page commands developer_tools and developer_tools_reset for
// the calling window: null, or the developer refusal.
platform::Result<platform::json> run_developer_tools(platform::Platform& platform, std::string_view window,
                                                     std::uint16_t port = kLocalServicePort);
platform::Result<platform::json> run_developer_tools_reset(platform::Platform& platform, std::string_view window);

}  // namespace vorq
