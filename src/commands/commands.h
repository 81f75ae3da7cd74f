// The dispatcher's actions, one file per family of desktop commands
// (commands_window.cc, commands_app.cc, commands_developer.cc). Each action
// runs after the gate admitted its command.
#pragma once

#include <chrono>
#include <string_view>

#include "commands/dispatcher.h"
#include "platform/loop_call.h"

namespace vorq {

struct CommandCall {
  App& app;
  const CallingWindow& caller;
  std::uint8_t kind;
  std::string_view id;
  const json& arg;
};

using CommandAction = platform::Result<json> (*)(const CommandCall&);

// The action of an id carried out by the dispatcher itself, or nullptr.
CommandAction find_action(std::string_view id);

// Runs a platform operation on the event-loop thread and turns its outcome
// into a command answer: null, or the platform's text.
template <class Fn>
platform::Result<json> loop_status(App& app, Fn fn) {
  auto r = platform::call_on_loop(app.platform, std::move(fn), kWindowLimit);
  if (!r) return platform::fail(r.error());
  if (!*r) return platform::fail(r->error());
  return json(nullptr);
}

// Families; each action's id is its command id.
platform::Result<json> window_command(const CommandCall& c);
platform::Result<json> main_view_command(const CommandCall& c);
platform::Result<json> editing_command(const CommandCall& c);
platform::Result<json> theme_command(const CommandCall& c);
platform::Result<json> app_command(const CommandCall& c);
platform::Result<json> about_command(const CommandCall& c);
platform::Result<json> retry_command(const CommandCall& c);
platform::Result<json> splash_state_command(const CommandCall& c);
platform::Result<json> developer_command(const CommandCall& c);

// Routes to the parts that own the command (the in-app browser, the
// companion, the log feed).
platform::Result<json> web_route(const CommandCall& c);
platform::Result<json> companion_route(const CommandCall& c);
platform::Result<json> logs_tail_route(const CommandCall& c);

}  // namespace vorq
