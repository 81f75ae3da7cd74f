// The restart and rebuild flows: a signed-in owner restarts the assistant's
// backend from the main window (in a development checkout after rebuilding
// the web front end). The shell does not stop or start the backend itself:
// it asks the window service with the desktop action `restart-backend`,
// follows the service's report `logs/desktop-restart.json`, waits until the
// assistant answers again and reloads the main window on the same page.
// Progress shows in the always-on-top window `flow`; every step goes to the
// shell log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "core/app.h"

namespace vorq {

enum class FlowMode : std::uint8_t { restart = 1, rebuild = 2 };

// What a flow calls outside itself, with its clocks; tests replace them.
struct RestartServices {
  std::function<platform::Result<std::string>(App&)> session_cookie;
  std::function<platform::Status(App&)> frontend_build;
  // The window service's note for `restart-backend`, or its failure text.
  std::function<platform::Result<std::string>(const std::string& cookie)> request_restart;
  std::function<bool(const std::string& cookie)> assistant_live;
  std::function<platform::Status(App&)> reload_main;
  std::function<double()> unix_now;  // wall clock, seconds with fractions
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The limits of the waits.
  std::chrono::milliseconds report_poll{250};
  std::chrono::seconds first_report_limit{20};
  std::chrono::seconds done_limit{420};
  std::chrono::milliseconds live_poll{500};
  std::chrono::seconds live_limit{60};
  std::chrono::milliseconds close_pause{300};
};
RestartServices default_restart_services();

// Starts a flow on a worker thread of its own and returns at once; the flow
// reports its end only through the `flow` window, the progress record and
// the shell log. Any thread. Failures (the command's
// answer): "Rebuild is only available when running from a development
// checkout." and "A restart is already running.".
platform::Status start_backend_restart(App& app, FlowMode mode);
platform::Status start_backend_restart_with(App& app, FlowMode mode, RestartServices services);

// The worker's body: flow kind, progress record, `flow` window, the flow,
// its end; clears Shell::restart_running last, on every path.
void run_restart_worker(App& app, FlowMode mode, const RestartServices& services);

// The flow itself, blocking the worker for its whole length: success, or the
// failure text the `flow` window shows.
platform::Status run_restart_flow(App& app, FlowMode mode, const RestartServices& services);

// ---- Pieces ------------------------------------------------------------------

// The report the window service writes while it restarts the assistant.
struct RestartReport {
  double started = 0;  // Unix seconds; 0 when missing or not a number
  std::string phase;   // empty when missing or not a string
  std::string detail;
};

// The report file's report, or none: missing, not a regular file (a folder,
// a FIFO, a device), larger than 64 KiB, unreadable, or not JSON. Never
// blocks on the file and never throws.
std::optional<RestartReport> read_restart_report(const std::filesystem::path& file);

// Where the new `flow` window goes (logical pixels): centred over the main
// window when its geometry is known and it is not minimized; none means
// centred on the screen.
struct FlowPlace {
  double x = 0, y = 0;
};
std::optional<FlowPlace> flow_window_place(const platform::Result<platform::WindowInfo>& main);

}  // namespace vorq
