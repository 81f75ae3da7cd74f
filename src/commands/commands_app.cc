// Theme, application, splash and retry commands.
#include <sys/utsname.h>

#include <thread>

#include "commands/commands.h"
#include "commands/page_commands.h"
#include "core/splash_state.h"
#include "features/boot/boot.h"
#include "features/main_window/main_window.h"
#include "features/restart/restart_flow.h"
#include "features/updates/update_command.h"

namespace vorq {
namespace {

// Opaque main-window backgrounds for each theme.
constexpr Rgba kDarkBackground{17, 17, 17, 255};
constexpr Rgba kLightBackground{255, 255, 255, 255};

}  // namespace

// The architecture comes from the target macros at compile time; only an unlisted target asks
// uname at run time, falling back to "unknown" if that fails. On an x86_64 build the answer is
// "linux x86_64".
std::string about_os() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "x86";
#elif defined(__arm__)
  const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#else
  struct utsname u {};
  const char* arch = uname(&u) == 0 ? u.machine : "unknown";
#endif
  return std::string("linux ") + arch;
}

platform::Result<json> theme_command(const CommandCall& c) {
  // Any argument other than the string "dark", null or a non-string included, means light.
  bool dark = c.arg.is_string() && c.arg.get<std::string>() == "dark";
  Shell& shell = shell_state(c.app);
  // Stored before anything can fail: the splash and a main window created
  // later follow the page's theme from now on.
  shell.dark.exchange(dark);
  shell.dark_known.exchange(true);
  // Without a main window the call fails, but only after the theme is stored; failures setting the
  // theme or background are ignored.
  auto main = main_window_or_error(c.app);
  if (!main) return platform::fail(main.error());
  auto& p = c.app.platform;
  (void)loop_status(c.app, [&p, dark] { return p.set_theme("main", dark); });
  (void)loop_status(c.app, [&p, dark] { return p.set_background("main", dark ? kDarkBackground : kLightBackground); });
  return json(nullptr);
}

platform::Result<json> app_command(const CommandCall& c) {
  auto& p = c.app.platform;
  if (c.id == "app:exit") {
    p.quit(0);
    return json(nullptr);
  }
  if (c.id == "app:autostart") {
    // A boolean argument first sets autostart; any other argument only reads it. A failed read
    // answers enabled as false.
    if (c.arg.is_boolean()) {
      if (auto set = p.set_autostart(c.arg.get<bool>()); !set) return platform::fail(set.error());
    }
    auto enabled = p.autostart_enabled();
    return json{{"enabled", enabled && *enabled}};
  }
  if (c.id == "app:open-link") {
    if (!c.arg.is_string()) return platform::fail(std::string(kRefusal));
    auto url = platform::parse_url(c.arg.get<std::string>());
    // Only hosted assistant addresses and the local service's main page open outside; anything
    // else, or a non-string argument, gets the refusal.
    if (!url || !(is_hosted_assistant_url(*url) || is_local_service_main("main", *url)))
      return platform::fail(std::string(kRefusal));
    open_external_url(c.app, *url);
    return json(nullptr);
  }
  if (c.id == "app:open-browser") {
    auto main = main_window_or_error(c.app);
    if (!main) return platform::fail(main.error());
    auto address = platform::call_on_loop(p, [&p] { return p.webview_url("main"); }, kWindowLimit);
    if (!address) return platform::fail(address.error());
    if (!*address) return platform::fail(address->error());
    // An address the main view reports that does not parse is dropped, and the call still answers
    // null.
    if (auto url = platform::parse_url(**address)) open_external_url(c.app, *url);
    return json(nullptr);
  }
  if (c.id == "app:update") return run_update_command(c.app, c.arg);
  // Ids without a branch here answer null.
  return json(nullptr);
}

platform::Result<json> about_command(const CommandCall& c) {
  const AppContext& context = c.app.platform.context();
  json about = {{"name", context.package.name},
                {"version", context.package.version.text()},
                {"webview", c.app.platform.webview_version()},
                {"os", about_os()},
                {"packaged", shell_state(c.app).packaged},
                {"member", hosted_mode.load()}};
  // The shell's own version goes under kShellVersionKey, beside the package version.
  about[std::string(kShellVersionKey)] = context.config.version;
  return about;
}

platform::Result<json> retry_command(const CommandCall& c) {
  Shell& shell = shell_state(c.app);
  // A restart already under way makes retry a no-op.
  if (shell.restart_running.load()) return json(nullptr);
  std::uint8_t flow;
  {
    std::lock_guard hold(shell.flow_kind_lock);
    flow = shell.flow_kind;
  }
  // Flow kinds 1 and 2 are restarted through start_backend_restart as the FlowMode of the same
  // value; any other kind retries the boot from the splash.
  if (flow == 1 || flow == 2) {
    auto started = start_backend_restart(c.app, static_cast<FlowMode>(flow));
    if (!started) return platform::fail(started.error());
    return json(nullptr);
  }
  begin_boot_splash(c.app);
  run_boot_thread(c.app);
  return json(nullptr);
}

platform::Result<json> splash_state_command(const CommandCall& c) {
  Shell& shell = shell_state(c.app);
  // The copy is taken under the lock, so dark and version are added without holding it and without
  // changing the stored state.
  json copy;
  {
    std::lock_guard hold(shell.splash_lock);
    copy = shell.splash_state;
  }
  copy["dark"] = splash_dark_value(shell);
  copy["version"] = c.app.platform.context().package.version.text();
  return copy;
}

}  // namespace vorq
