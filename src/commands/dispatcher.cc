/*
 * Routes desktop commands from any caller through one gate and on to their actions.
 * run_desktop_command finds the id's row in command_permissions and checks the caller kind against
 * the row's mask. It then applies the owner check for developer-only commands from the main
 * window, and the splash failure rule for dev:logs. Only then does it pick an action from
 * kActions, or else a web:, companion: or logs:tail route. An id that passes the gate but has no
 * action or route answers null. accelerator_command_task sends keyboard shortcuts down the same
 * path as if the main window had called.
 */
#include "commands/dispatcher.h"

#include "commands/commands.h"
#include "core/tasks.h"
#include "features/developer/owner_check.h"

namespace vorq {
namespace {

// One row per id the dispatcher runs itself; find_action searches these rows in order.
struct ActionRow {
  std::string_view id;
  CommandAction action;
};

// The ids the dispatcher carries out itself. Ids of the table that are
// missing here (and match no route below) answer null.
constexpr ActionRow kActions[] = {
    {"window:minimize", window_command},     {"window:toggle-maximize", window_command},
    {"window:close", window_command},        {"window:state", window_command},
    {"view:fullscreen", window_command},     {"nav:back", main_view_command},
    {"nav:forward", main_view_command},      {"view:zoom-in", main_view_command},
    {"view:zoom-out", main_view_command},    {"view:zoom-reset", main_view_command},
    {"dev:reload", main_view_command},       {"dev:force-reload", main_view_command},
    {"dev:clear-cache", main_view_command},  {"edit:undo", editing_command},
    {"edit:redo", editing_command},          {"edit:cut", editing_command},
    {"edit:copy", editing_command},          {"edit:paste", editing_command},
    {"edit:select-all", editing_command},    {"theme", theme_command},
    {"app:open-browser", app_command},       {"app:open-link", app_command},
    {"app:autostart", app_command},          {"app:update", app_command},
    {"app:exit", app_command},               {"app:about", about_command},
    {"app:retry", retry_command},            {"splash:state", splash_state_command},
    {"dev:logs", developer_command},         {"dev:open-log-file", developer_command},
    {"dev:data-folder", developer_command},  {"dev:devtools", developer_command},
    {"dev:restart-backend", developer_command}, {"dev:rebuild", developer_command},
    {"dev:run-jobs", developer_command},
};

}  // namespace

// Linear scan of the 55 rows; the first row whose id matches exactly is returned.
const CommandPermission* find_command(std::string_view id) {
  for (const auto& row : command_permissions) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Returns an empty action for an id not in kActions; run_desktop_command then falls through to the
// prefix routes.
CommandAction find_action(std::string_view id) {
  for (const auto& row : kActions) {
    if (row.id == id) return row.action;
  }
  return nullptr;
}

platform::Result<json> run_desktop_command(App& app, const CallingWindow& caller, std::uint8_t kind, std::string_view id,
                                          const json& arg) {
  // 1. Ids outside the table answer null, whoever asks.
  const CommandPermission* row = find_command(id);
  // The row's mask drives the next checks. For example, dev:logs has mask 1|2|8 = 11: a logs
  // caller (kind 4) gives 11&4 = 0 and is refused, while a main caller (kind 1) passes and then
  // meets the owner check.
  if (!row) return json(nullptr);
  // 2. The caller's kind must be in the mask.
  if ((row->mask & kind) == 0) return platform::fail(std::string(kRefusal));
  // 3. Developer-only commands from the main window need the owner check.
  if ((row->mask & kDeveloperOnly) && kind == kCallerMain) {
    auto& p = app.platform;
    // Copied so that the task owns the label rather than referring to the caller.
    std::string window = caller.window;
    // If run_blocking itself fails, the command is refused. A set inner value is the owner check's
    // refusal text, and it goes back to the page unchanged. An unset inner value lets the command
    // go on.
    auto gate = run_blocking([&p, window] { return developer_gate_task(p, window); });
    if (!gate) return platform::fail(std::string(kRefusal));
    if (*gate) return platform::fail(**gate);
  }
  // 4. The splash and flow windows open the log viewer only while they show a
  // failure.
  if (kind == kCallerSplashOrFlow && id == "dev:logs") {
    Shell& shell = shell_state(app);
    // Read under splash_lock: a missing "error" key or a null value refuses. Any other value, even
    // false or an empty string, lets the log viewer open.
    std::lock_guard hold(shell.splash_lock);
    auto error = shell.splash_state.find("error");
    if (error == shell.splash_state.end() || error->is_null()) return platform::fail(std::string(kRefusal));
  }

  CommandCall call{app, caller, kind, id, arg};
  // kActions is tried before the prefix routes, so an exact row always wins over a prefix.
  if (CommandAction action = find_action(id)) return action(call);
  if (id.starts_with("web:")) return web_route(call);
  if (id.starts_with("companion:")) return companion_route(call);
  if (id == "logs:tail") return logs_tail_route(call);
  // An id in the permission table that no action or route takes answers null.
  return json(nullptr);
}

void accelerator_command_task(App& app, std::string_view id) {
  // Without a main window the shortcut does nothing. Otherwise it runs as a main caller with the
  // label "main" for both window and web view, so developer-only shortcuts still meet the owner
  // check.
  if (!main_window_or_error(app)) return;
  (void)run_desktop_command(app, CallingWindow{"main", "main"}, kCallerMain, id, json(nullptr));
}

}  // namespace vorq
