/*
 * Builds the tray specification: a fixed id and tooltip, and a menu whose companion entry appears
 * only while hosted_mode is false, followed by an entry with empty id and text before quit. The
 * actions move into one shared object that both handlers capture. Menu ids route to
 * bring_main_forward, toggle_companion or quitting, and a left click on the icon brings the main
 * window forward.
 */
#include "features/tray/tray.h"

#include <memory>

namespace vorq {

platform::TraySpec tray_spec(App& app, TrayActions actions) {
  platform::TraySpec spec;
  spec.id = "vorq";
  spec.tooltip = "Vorq Agent";
  spec.menu.push_back({"tray-open", "Open Vorq"});
  if (!hosted_mode.load()) spec.menu.push_back({"tray-companion", "Show or hide Vorq on the desktop"});
  spec.menu.push_back({"", ""});
  spec.menu.push_back({"tray-quit", "Quit Vorq"});
  // One shared copy keeps the actions alive for as long as either handler exists.
  auto shared = std::make_shared<TrayActions>(std::move(actions));
  spec.on_menu = [&app, shared](const std::string& id) { on_tray_menu_event(app, *shared, id); };
  spec.on_icon = [&app, shared](platform::TrayIconEvent event) { on_tray_icon_event(app, *shared, event); };
  return spec;
}

void on_tray_menu_event(App& app, const TrayActions& actions, const std::string& id) {
  if (id == "tray-open") {
    // An action left empty makes its entry do nothing.
    if (actions.bring_main_forward) actions.bring_main_forward(app);
  } else if (id == "tray-companion") {
    if (actions.toggle_companion) actions.toggle_companion(app);
  } else if (id == "tray-quit") {
    // Quitting needs no action and exits with code 0.
    app.platform.quit(0);
  }
}

void on_tray_icon_event(App& app, const TrayActions& actions, platform::TrayIconEvent event) {
  // The right button opens the menu through the desktop's tray itself.
  if (event == platform::TrayIconEvent::left_click && actions.bring_main_forward) actions.bring_main_forward(app);
}

platform::Status build_tray(App& app, TrayActions actions) {
  return app.platform.create_tray(tray_spec(app, std::move(actions)));
}

}  // namespace vorq
