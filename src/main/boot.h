// The boot: started when the splash page has loaded; brings the assistant up
// behind the splash and opens the main window.
#pragma once

#include "platform/platform.h"
#include "shell/app.h"

namespace vorq {

// The boot routine; at most one runs at a time (the claim on boot_running).
void run_boot(App& app);

// Starts run_boot on a new detached thread; a thread that cannot be started
// is fatal.
void run_boot_thread(App& app);

// The page-load hook, on the event-loop thread for every web view.
void on_page_load_finished(App& app, const platform::PageLoad& load);

}  // namespace vorq
