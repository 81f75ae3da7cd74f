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
    {"window:minimize", kCallerMain | kCallerLogs}, {"window:toggle-maximize", kCallerMain | kCallerLogs},
    {"window:close", kCallerMain | kCallerLogs}, {"window:state", kCallerMain},
    {"nav:back", kCallerMain}, {"nav:forward", kCallerMain},
    {"edit:undo", kCallerMain | kCallerLogs}, {"edit:redo", kCallerMain | kCallerLogs},
    {"edit:cut", kCallerMain | kCallerLogs}, {"edit:copy", kCallerMain | kCallerLogs},
    {"edit:paste", kCallerMain | kCallerLogs}, {"edit:select-all", kCallerMain | kCallerLogs},
    {"view:zoom-in", kCallerMain}, {"view:zoom-out", kCallerMain}, {"view:zoom-reset", kCallerMain},
    {"view:fullscreen", kCallerMain},
    {"theme", kCallerMain},
    {"app:open-browser", kCallerMain}, {"app:about", kCallerMain}, {"app:open-link", kCallerMain},
    {"app:autostart", kCallerMain}, {"app:update", kCallerMain}, {"app:exit", kCallerMain | kCallerSplashOrFlow},
    {"app:retry", kCallerSplashOrFlow},
    {"splash:state", kCallerSplashOrFlow},
    {"dev:reload", kCallerMain}, {"dev:force-reload", kCallerMain}, {"dev:clear-cache", kCallerMain},
    {"dev:logs", kCallerMain | kCallerSplashOrFlow | kDeveloperOnly},
    {"dev:open-log-file", kCallerMain | kCallerLogs | kDeveloperOnly},
    {"dev:data-folder", kCallerMain | kDeveloperOnly}, {"dev:devtools", kCallerMain | kDeveloperOnly},
    {"dev:restart-backend", kCallerMain | kDeveloperOnly}, {"dev:rebuild", kCallerMain | kDeveloperOnly},
    {"dev:run-jobs", kCallerMain | kDeveloperOnly},
    {"logs:tail", kCallerLogs},
    {"web:show", kCallerMain | kDeveloperOnly}, {"web:bounds", kCallerMain}, {"web:hide", kCallerMain},
    {"web:close", kCallerMain}, {"web:go", kCallerMain}, {"web:back", kCallerMain}, {"web:forward", kCallerMain},
    {"web:reload", kCallerMain}, {"web:state", kCallerMain},
    {"companion:toggle", kCallerMain}, {"companion:state", kCallerMain | kCallerCompanion},
    {"companion:geometry", kCallerCompanion}, {"companion:bounds", kCallerCompanion},
    {"companion:hits", kCallerCompanion}, {"companion:drag", kCallerCompanion}, {"companion:focus", kCallerCompanion},
    {"companion:hide", kCallerCompanion}, {"companion:open-app", kCallerCompanion},
    {"companion:quit", kCallerCompanion},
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
