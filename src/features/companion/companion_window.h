// The companion window `companion`: a small frameless, transparent,
// always-on-top window showing the local service's companion page, shown,
// hidden and toggled by the tray, the hot key and the pages, and remembered
// (hidden, position) in the state file.
//
// Threads: show, hide, toggle, visible and save may be called from any
// thread; their window operations run on the event-loop thread (inline when
// called there, else posted and waited for). Failures are whole sentences.
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace vorq {

inline constexpr const char* kCompanionLabel = "companion";
inline constexpr const char* kCompanionAddress = "http://127.0.0.1:3010/companion/";

// Marks the companion shown, then shows the existing window or builds and
// places a new one and starts the watcher once.
platform::Status show_companion(App& app);

// Marks the companion hidden and hides its window (never closes it); tells
// the main window in every case.
void hide_companion(App& app, bool from_pet);

// Hosted mode: false and nothing else. Otherwise hides a visible companion or
// shows it; the visibility afterwards.
platform::Result<bool> toggle_companion(App& app);

// True only when the window exists and is shown; any failure gives false.
bool companion_visible(App& app);

// Event-loop task: show_companion, its failure as "desktop companion: ..."
// on the error output.
void show_companion_on_main_thread(App& app);

// Pulls the window into its monitor's work area and stores its position;
// nothing without a window or monitor.
void save_companion_position(App& app);

// Allows only addresses of the companion page's own origin.
bool companion_navigation_guard(const platform::Origin& origin, const std::string& target);

}  // namespace vorq
