/*
 * Wires start-up together. setup_app finds the code and project folders, decides hosted mode,
 * fills the App's shell, companion and web parts where still empty, links feature hooks, and
 * starts the hot-key thread and the tray. default_boot_services gives the boot its folder finder,
 * window functions and update check. on_second_instance re-runs a failed boot and brings a window
 * forward.
 */
#include "app/setup.h"

#include <algorithm>
#include <cstdio>

#include "core/splash_state.h"
#include "features/boot/boot.h"
#include "features/companion/companion_after_boot.h"
#include "features/companion/companion_window.h"
#include "features/companion/hotkey.h"
#include "features/folders/folders.h"
#include "features/main_window/main_window.h"
#include "features/tray/tray.h"
#include "features/updates/boot_update_check.h"
#include "features/updates/install_leftovers.h"
#include "features/web/in_app_browser.h"
#include "platform/diagnostics.h"
#include "platform/small_file.h"
#include "platform/threads.h"

namespace vorq {

bool is_packaged(const std::filesystem::path& code_dir) {
  // Without frontend-v2/package.json the folder counts as packaged, whatever else is there.
  if (!platform::is_file(code_dir / "frontend-v2" / "package.json")) return true;
  return !platform::is_file(code_dir / "desktop" / kShellProjectFolder / "CMakeLists.txt");
}

BootServices default_boot_services() {
  BootServices services;
  // The boot finds the folders again from the args it is given, rather than reusing what setup_app
  // found.
  services.find_folders = [](const std::vector<std::string>& args) {
    ProcessView view = current_process(args);
    BootFolders folders;
    folders.code_dir = find_code_dir(view);
    folders.project_dir = resolve_project_dir(view, folders.code_dir);
    folders.has_code = is_code_dir(folders.code_dir);
    return folders;
  };
  services.open_workspace = open_workspace_window;
  services.prepare_workspace = prepare_workspace_window;
  services.drop_workspace_preparation = drop_workspace_preparation;
  services.update_check = boot_update_check;
  return services;
}

void link_features(App& app) {
  app.links.show_companion_after_boot = show_companion_after_boot;
  app.links.expect_companion_after_boot = expect_companion_after_boot;
  app.links.hide_in_app_browser = hide_web_view;
  app.links.main_web_identity = [](App& a, platform::WindowSettings& s) {
    apply_desktop_user_agent(s);
    add_bridge_script(a, s);
  };
  app.links.open_new_window_outside = open_new_window_outside;
}

void setup_app(App& app) {
  auto& p = app.platform;
  ProcessView view = current_process(app.args);
  fs::path code_dir = find_code_dir(view);
  fs::path project_dir = resolve_project_dir(view, code_dir);
  // Hosted means is_code_dir rejects the code folder; the same test fills has_code for the boot.
  hosted_mode.store(!is_code_dir(code_dir));
  // Only a hosted program installs its own updates, so only it can find
  // what a killed install of them left behind.
  if (hosted_mode.load()) start_removing_install_leftovers();
  if (started_hidden(app.args) && p.window_exists("splash")) (void)p.hide("splash");
  bool packaged = is_packaged(code_dir);
  json first = initial_splash_state("boot", "Starting backend", 4);

  auto shell = std::make_unique<Shell>();
  shell->code_dir = std::move(code_dir);
  shell->project_dir = std::move(project_dir);
  shell->boot_fn = [](App& a) { run_boot_with(a, default_boot_services()); };
  shell->packaged = packaged;
  shell->splash_state = std::move(first);
  // A shell already on the App is kept, and the fresh one with its folders and boot function is
  // then discarded.
  if (!app.shell) app.shell = std::move(shell);
  if (!app.companion) app.companion = std::make_unique<Companion>();
  if (!app.web) app.web = std::make_unique<Web>();
  link_features(app);

  // The thread holds app by reference; app_main allocates the App once and never frees it.
  platform::start_thread("the companion hot-key thread", [&app] { run_companion_hotkey(app); });

  TrayActions tray_actions;
  tray_actions.bring_main_forward = bring_main_forward;
  tray_actions.toggle_companion = [](App& a) { (void)toggle_companion(a); };
  // A tray that cannot start is only logged, and set-up goes on without it.
  if (auto tray = build_tray(app, std::move(tray_actions)); !tray) {
    platform::write_diagnostic_line("Vorq tray icon could not start: " + tray.error());
  }
}

void on_second_instance(App& app, const platform::SecondStart&) {
  auto& p = app.platform;
  // A second start retries a boot that failed before any main window existed.
  if (!p.window_exists("main") && boot_failed.load()) run_boot_thread(app);
  // The main window wins over the splash; with neither open there is nothing to raise.
  const char* label = p.window_exists("main") ? "main" : p.window_exists("splash") ? "splash" : nullptr;
  if (!label) return;
  (void)p.show(label);
  (void)p.unminimize(label);
  (void)p.focus(label);
}

}  // namespace vorq
