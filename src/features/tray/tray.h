// The tray icon and its menu: open the main window, show or hide the
// companion (local mode only), quit.
#pragma once

#include <functional>
#include <string>

#include "core/app.h"
#include "platform/platform.h"

namespace vorq {

// What the tray's entries do beyond quitting; given by the set-up, which sees
// the windows these act on.
struct TrayActions {
  std::function<void(App&)> bring_main_forward;
  std::function<void(App&)> toggle_companion;
};

// The icon and the menu of the current mode, with handlers bound to `app`.
platform::TraySpec tray_spec(App& app, TrayActions actions);

// Handlers of the menu (by item id) and of the icon. Event-loop thread.
void on_tray_menu_event(App& app, const TrayActions& actions, const std::string& id);
void on_tray_icon_event(App& app, const TrayActions& actions, platform::TrayIconEvent event);

// Builds the tray icon with the menu of the current mode; a failure is the
// description the failing step gave. Event-loop thread, once.
platform::Status build_tray(App& app, TrayActions actions);

}  // namespace vorq
