// The main window (`main`, "Workspace"): the assistant's workspace page in a
// frameless 1280 x 840 window, opened by the boot once the workspace is
// ready, kept on the workspace's own origin, and taking over from the splash.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace vorq {

// Host name of the maker's web site, where the hosted assistant lives.
inline constexpr std::string_view kMakerHost = "vorqagent.example";
inline constexpr const char* kDesktopUserAgent = "Mozilla/5.0 VorqAgentDesktop";

// Opens the main window on `address`, with the session cookie when `token` is
// not empty; waits up to 30 s for its first page on the workspace origin,
// keeps the splash up until 4.3 s after `boot_start`, then shows the window,
// finishes and closes the splash and (local mode) brings up the companion.
// Boot thread only: blocks for up to about 35 s. Failure: the sentence the
// user sees; the window is closed again when it had been built.
platform::Status open_workspace_window(App& app, const std::string& address, const std::string& token,
                                       std::chrono::steady_clock::time_point boot_start);

// Starts the main window's web process while the boot waits for the
// workspace, so that the window open_workspace_window creates finds it
// running; the window takes it over. Nothing shows and nothing changes for
// the pages. Any thread; the work is posted to the event loop.
void prepare_workspace_window(App& app);
// Lets the prepared process go when the boot ends without a main window.
// Any thread.
void drop_workspace_preparation(App& app);

// Opens the address in the user's browser when it is http or https with a
// host and no credentials; anything else is ignored. Any thread.
void open_external_url(App& app, const platform::Url& url);

// https on the maker's host, no explicit port, no credentials.
bool is_hosted_assistant_url(const platform::Url& url);

// Unminimises, shows and focuses `main`, else `splash`. Any thread.
void bring_main_forward(App& app);

// Takes the native title bar away again. Event-loop thread.
platform::Status restore_window_caption(App& app, std::string_view label);

// Moves and sizes a window to a rectangle (physical pixels). Event-loop thread.
platform::Status refresh_window_frame(App& app, std::string_view label, int x, int y, int width, int height);

void apply_desktop_user_agent(platform::WindowSettings& settings);
// Appends the desktop bridge script to the main-frame start-up script.
void add_bridge_script(App& app, platform::WindowSettings& settings);

// ---- Handlers of the main web view and window (event-loop thread) ----------

// Allows about:blank and the workspace origin; everything else is handed to
// open_external_url and cancelled.
bool main_navigation_guard(App& app, const platform::Origin& workspace, const std::string& target);

// A page's request for a new window: opened outside, never as a window.
void open_new_window_outside(App& app, const std::string& url);

// Asks where a download goes with a Save As dialog in the Downloads folder.
platform::DownloadDecision choose_download_destination(App& app, const platform::DownloadRequest& request);

// Title-bar repair on resize, hide-instead-of-close while the companion is on
// the desktop, satellites (log viewer, companion, a restart's progress
// window) closed on destruction. True keeps the window open.
bool on_main_window_event(App& app, platform::WindowEvent event);

}  // namespace vorq
