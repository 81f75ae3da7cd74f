// The desktop-command dispatcher: the table of the 55 desktop commands with
// the callers each admits, the gate every command passes, and the routing to
// the action that carries it out.
//
// run_desktop_command blocks its calling thread until the command is done; it
// runs on a command task, never on the event-loop thread (window operations
// wait for that thread's reply).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/command_answers.h"
#include "platform/platform.h"

namespace vorq {

using json = nlohmann::json;

// The kind of window a desktop command came from; one bit each.
enum CallerKind : std::uint8_t {
  kCallerMain = 1,
  kCallerSplashOrFlow = 2,
  kCallerLogs = 4,
  kCallerCompanion = 16,
};
// In a command's mask: developer-only, which a main-window caller may run
// only after the owner check.
inline constexpr std::uint8_t kDeveloperOnly = 8;


// The window a command came from: the calling web view and the window that
// holds it (the same label for every window of the shell).
struct CallingWindow {
  std::string window;
  std::string webview;
};

struct CommandPermission {
  std::string_view id;
  std::uint8_t mask;
};

inline constexpr std::array<CommandPermission, 55> command_permissions{{
    {"window:minimize", 5},     {"window:toggle-maximize", 5}, {"window:close", 5},
    {"window:state", 1},        {"nav:back", 1},               {"nav:forward", 1},
    {"edit:undo", 5},           {"edit:redo", 5},              {"edit:cut", 5},
    {"edit:copy", 5},           {"edit:paste", 5},             {"edit:select-all", 5},
    {"view:zoom-in", 1},        {"view:zoom-out", 1},          {"view:zoom-reset", 1},
    {"view:fullscreen", 1},     {"theme", 1},                  {"app:open-browser", 1},
    {"app:about", 1},           {"app:open-link", 1},          {"app:autostart", 1},
    {"app:update", 1},          {"app:exit", 3},               {"app:retry", 2},
    {"splash:state", 2},        {"dev:reload", 1},             {"dev:force-reload", 1},
    {"dev:clear-cache", 1},     {"dev:logs", 11},              {"dev:open-log-file", 13},
    {"dev:data-folder", 9},     {"dev:devtools", 9},           {"dev:restart-backend", 9},
    {"dev:rebuild", 9},         {"dev:run-jobs", 9},           {"logs:tail", 4},
    {"web:show", 9},            {"web:bounds", 1},             {"web:hide", 1},
    {"web:close", 1},           {"web:go", 1},                 {"web:back", 1},
    {"web:forward", 1},         {"web:reload", 1},             {"web:state", 1},
    {"companion:toggle", 1},    {"companion:state", 17},       {"companion:geometry", 16},
    {"companion:bounds", 16},   {"companion:hits", 16},        {"companion:drag", 16},
    {"companion:focus", 16},    {"companion:hide", 16},        {"companion:open-app", 16},
    {"companion:quit", 16},
}};

// The row of an id (bytes compared exactly), or nothing.
const CommandPermission* find_command(std::string_view id);

// Runs one desktop command: the gate (table, caller mask, owner check for
// developer-only commands from the main window, the splash's failure rule for
// dev:logs), then the command's action. A JSON value, or the text that
// rejects the page's promise. An id outside the table answers null.
platform::Result<json> run_desktop_command(App& app, const CallingWindow& caller, std::uint8_t kind, std::string_view id,
                                          const json& arg);

// A keyboard shortcut's command, run as the main window would run it; its
// answer is dropped. Does nothing without a main window.
void accelerator_command_task(App& app, std::string_view id);

// The "os" text of app:about: "linux" and the processor architecture.
std::string about_os();
// The app:about key that carries this shell's own version.
inline constexpr std::string_view kShellVersionKey = "vorqShell";

}  // namespace vorq
