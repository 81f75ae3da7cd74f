#include "main/boot.h"

#include <thread>

namespace vorq {

void run_boot(App&) {
  if (boot_running.exchange(true)) return;
  boot_failed.exchange(false);
}

void run_boot_thread(App& app) {
  try {
    // boot_fn holds run_boot; going through it lets tests stand in for it.
    std::thread([&app] { shell_state(app).boot_fn(app); }).detach();
  } catch (const std::system_error&) {
    fatal("the boot thread could not be started");
  }
}

void on_page_load_finished(App& app, const platform::PageLoad& load) {
  if (!load.finished) return;
  if (load.webview == "splash") run_boot_thread(app);
}

}  // namespace vorq
