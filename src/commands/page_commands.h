// The program's page commands and the caller authorisation of desktop
// commands: which kind of window (if any) a calling web view is, from its
// label and its current address.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/app.h"
#include "core/local_service.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace vorq {

// The page-command hook: takes desktop_command, developer_tools,
// developer_tools_reset and retry_boot (true) and starts their work on a task
// of its own, which answers the page; any other name is not handled (false).
// Returns at once. Event-loop thread.
bool invoke_page_command(App& app, const platform::PageCommand& call, platform::Reply reply);

// The body of desktop_command: checks the arguments, applies the caller rules
// to `address` (the calling web view's address when the call arrived, or why
// it could not be read) and runs the dispatcher. A command task's thread.
platform::Result<json> authorize_desktop_command(App& app, const CallingWindow& caller,
                                                 const platform::Result<std::string>& address, const json& args);

// The caller rules: the kind of the calling web view, or nothing (refused).
std::optional<std::uint8_t> caller_kind(std::string_view label, const platform::Url& url, bool hosted);

}  // namespace vorq
