// The application handle and the shell's managed states: the `Shell` record,
// the `Companion` and `Web` states and the three process-wide flags.
//
// The handle lives for the whole process. The states are registered once by
// the set-up hook and never replaced; each mutable field has a lock of its own
// or is atomic, and no code holds two of these locks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/page_restarts.h"
#include "platform/platform.h"

namespace vorq {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct App;

struct Shell {
  fs::path code_dir;
  fs::path project_dir;
  std::function<void(App&)> boot_fn;
  bool packaged = true;

  std::mutex zoom_lock;
  double zoom = 1.0;

  std::mutex splash_lock;
  json splash_state;

  std::mutex page_load_waiter_lock;
  std::optional<std::promise<void>> page_load_waiter;

  std::atomic<bool> dark{false};
  std::atomic<bool> dark_known{false};
  std::atomic<bool> restart_running{false};
  std::atomic<bool> desktop_state_pending{false};

  std::mutex flow_kind_lock;
  std::uint8_t flow_kind = 0;  // 0 boot, 1 restart, 2 rebuild

  // The reloads of each window's page after its page process ended.
  std::mutex page_restarts_lock;
  PageRestarts page_restarts;
};

struct HitArea {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Companion {
  std::mutex hit_areas_lock;
  std::vector<HitArea> hit_areas;
  std::mutex last_drag_lock;
  std::optional<std::pair<int, int>> last_drag_position;
  std::atomic<std::uint64_t> hwnd{0};
  std::atomic<bool> click_through{false};
  std::atomic<bool> dragging{false};
  std::atomic<bool> watcher_running{false};
  // The companion is on the desktop or on its way there: set when the
  // workspace is about to appear with the companion to follow, and by every
  // show; cleared by a hide and by a show that failed. A window that is not
  // mapped yet is not visible, and closing the main window then must not end
  // the workspace while the companion appears alone.
  std::atomic<bool> wanted{false};
};

struct Web {
  std::mutex title_lock;
  std::string title;
  std::atomic<bool> loading{false};
  // The browser's page process ended and no load has started since.
  std::atomic<bool> crashed{false};
};

// Process-wide flags, false when the process starts.
extern std::atomic<bool> hosted_mode;
extern std::atomic<bool> boot_running;
extern std::atomic<bool> boot_failed;

// What one feature asks of another, filled by the set-up hook so that no
// feature includes a sibling. An empty function is a feature that does
// nothing there.
struct FeatureLinks {
  // The main window is up: bring the companion onto the desktop unless its
  // saved state says hidden. Any thread.
  std::function<void(App&)> show_companion_after_boot;
  // The main window is about to appear: when the companion's saved state
  // lets it follow, it counts from here on as on its way to the desktop
  // (`Companion::wanted`). Any thread.
  std::function<void(App&)> expect_companion_after_boot;
  // Each navigation start of the main window hides the in-app browser.
  // Event-loop thread.
  std::function<void(App&)> hide_in_app_browser;
  // The main window's web identity (its user agent and bridge start-up
  // script) added to another window's settings, and its new-window handler:
  // the address opens in the user's browser. Event-loop thread.
  std::function<void(App&, platform::WindowSettings&)> main_web_identity;
  std::function<void(App&, const std::string&)> open_new_window_outside;
};

// The application handle handed to hooks, threads and commands.
struct App {
  platform::Platform& platform;
  std::vector<std::string> args;  // the process's arguments after the program path

  // Registered by the set-up hook; never replaced once set.
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Companion> companion;
  std::unique_ptr<Web> web;

  FeatureLinks links;
};

// True when any argument is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

// The registered states. Reaching one before the set-up hook registered it is
// a programming error that stops the program.
Shell& shell_state(App& app);
Companion& companion_state(App& app);
Web& web_state(App& app);

// Ends the process at once with `message` on the error output: no unwinding,
// no clean-up. Any thread.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vorq
