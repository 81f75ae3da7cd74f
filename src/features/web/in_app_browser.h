// The in-app browser: an ordinary web page shown inside the main window at a
// rectangle its page chooses, as the child web view `vorq-web`, driven by the
// page's web: commands and followed through the event `desktop:web`. It has a
// browser profile of its own, keeps to web schemes, sends downloads to the
// Downloads folder and publishes its DevTools port in desktop-web.json.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "core/app.h"

namespace vorq {

inline constexpr const char* kWebLabel = "vorq-web";
inline constexpr std::string_view kBrowserNotOpen = "The browser isn't open.";

// Carries out one web: command (the dispatcher admitted the caller): a JSON
// answer or the failure text the page sees. An id it does not know answers
// null. Never on the event-loop thread: it waits for it.
platform::Result<nlohmann::json> run_web_command(App& app, std::string_view id, const nlohmann::json& arg);

// The browser's state: {"open": false} without it, else can_back,
// can_forward, loading, open, title and url, and `crashed` (true) while its
// page's process has ended and nothing loaded since. Not on the event-loop
// thread: it waits up to 2 s for the history flags (both false after that).
nlohmann::json web_state_payload(App& app);

// Sends web_state_payload as `desktop:web` to the main window from a thread
// of its own; returns at once. Every call publishes. A thread that cannot
// start is fatal.
void publish_web_state(App& app);
// Threads started by publish_web_state that have not ended yet.
extern std::atomic<int> web_state_publishers;

// Hides the browser when it exists; failures are ignored. Any thread.
void hide_web_view(App& app);

// The rectangle of a bounds argument at the main window's zoom.
platform::Result<platform::Rect> parse_web_bounds(App& app, const nlohmann::json& arg);

// <project>/data/code/desktop-web.json
std::filesystem::path web_port_file(App& app);

// ---- Handlers of the browser's web view (event-loop thread) ------------------
void on_web_page_load(App& app, const platform::PageLoad& load);
void on_web_title_changed(App& app, const std::string& title);
// The page's process ended: the state says `crashed` until a load starts, and
// web:show or web:reload loads the page again.
void on_web_process_ended(App& app);
// The browser went without web:close (its process ended, one of its page's
// that died while starting taking it along): the page hears that it is
// closed, and its port is no longer published. The next web:show opens a new
// one.
void on_web_browser_gone(App& app);
bool on_web_new_window(App& app, const platform::PopupRequest& request);
// Into the user's Downloads folder (made when missing) or nowhere: a download
// that cannot go there is cancelled, with the reason in the shell's log.
platform::DownloadDecision on_web_download(App& app, const platform::DownloadRequest& request);

}  // namespace vorq
