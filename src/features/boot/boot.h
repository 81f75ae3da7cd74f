// The boot: started when the splash page has loaded; brings the assistant up
// behind the splash and opens the main window.
//
// Hosted mode opens the maker's hosted assistant page. Local mode starts the
// desktop host (the assistant's Python program in the code folder) in a
// session of its own, reads its JSON report lines from its standard output,
// forwards them to the splash, and opens the main window when it reports
// `ready`. Every failure ends as a failed splash state; nothing is shown
// anywhere else, and diagnostics go to the error output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/boot_update.h"
#include "platform/child_process.h"
#include "platform/child_watch.h"
#include "platform/platform.h"

namespace vorq {

using BootClock = std::chrono::steady_clock;

inline constexpr const char* kHostedAssistantPage = "https://vorqagent.example/assistant/";
inline constexpr const char* kDefaultWorkspace = "http://127.0.0.1:3010/assistant/";

// The folders a boot works in, found afresh for each boot.
struct BootFolders {
  std::filesystem::path code_dir;
  std::filesystem::path project_dir;
  bool has_code = false;  // the code folder holds the assistant's code
};

// What a boot calls outside itself: the set-up hook fills it from the
// folders, main window and updates features; tests replace them.
struct BootServices {
  std::function<BootFolders(const std::vector<std::string>& args)> find_folders;
  std::function<platform::Status(App&, const std::string& address, const std::string& token, BootClock::time_point)>
      open_workspace;
  std::function<BootUpdateResult(App&)> update_check;
  // Readies the main window ahead of the workspace opening, and lets that go
  // when the boot ends without one; invisible to the user and the host.
  // Either may be empty.
  std::function<void(App&)> prepare_workspace;
  std::function<void(App&)> drop_workspace_preparation;
  // How long the end of the host's output and the host's exit wait for one
  // another; tests shorten them.
  platform::ChildWatchLimits host_watch;
  // How long the group of a host an earlier boot left (running, or exited
  // with processes left in its group) is given to end on SIGTERM before it
  // is killed.
  std::chrono::milliseconds host_end_grace{3'000};
};

// The boot routine: at most one runs at a time (the claim on boot_running).
// Blocks its thread for as long as the desktop host's output stays open and
// the host runs, and ends a few seconds after either stops. A boot that ends
// in failure gives up its claim as the splash shows the failure, so a "Try
// again" pressed the moment it shows starts the next boot. A boot whose
// host reported `failed` (shown on the splash) and keeps running gives way to
// a new one: its host is ended, and the new boot waits for the old one to
// finish before it claims its place. A host an earlier boot left running
// (it closed its output and ran on), or the processes a host that exited
// left in its group, are ended with that whole group before a new host
// starts; such a group left when the program ends ends with it.
void run_boot_with(App& app, const BootServices& services);

// Start the routine in Shell::boot_fn on a new detached thread; a thread that
// cannot be started is fatal.
void run_boot_thread(App& app);

// The page-load hook, on the event-loop thread for every web view: a finished
// splash page starts a boot; a finished main page releases the reload waiter
// and schedules `desktop:state`.
void on_page_load_finished(App& app, const platform::PageLoad& load);

// ---- The desktop host ------------------------------------------------------

// `<project>/.venv/bin/python` when it is a regular file, else `python3` from
// the search path; run as `-m launcher.desktop_host --project <project>` in
// the code folder with unbuffered UTF-8 output and PYTHONPATH = code folder.
platform::ChildCommand desktop_host_command(const std::filesystem::path& code_dir,
                                            const std::filesystem::path& project_dir);

// The state of one local boot; dropped when the boot ends.
struct LocalBoot {
  BootClock::time_point start;
  std::string token;
  std::optional<std::string> failure_detail;
  bool opened = false;
};

// Handles one line of the host's standard output: session token, splash
// progress, workspace opening, failure detail. Lines that are not valid
// UTF-8 or not one JSON value are ignored (none); otherwise gives the line's
// event.
std::optional<std::string> handle_host_report(App& app, LocalBoot& boot, std::string_view line,
                                              const BootServices& services);

// The detail of the failure report once the host's output ended without a
// workspace: the host's own failure detail, else its last error line, else a
// fixed sentence, which says whether the host exited or closed its output
// and runs on.
std::string exit_failure_detail(const LocalBoot& boot, const std::string& last_stderr_line,
                                bool host_runs_on = false);

// An error-output line of the host as the shell echoes it: trimmed, cut
// after the first `key=` (any case) with "[redacted]", then cut to 280
// characters.
std::string redact_host_line(std::string_view line);

// Thread body: echoes each line of the host's error output as
// "desktop host: {line}" (redacted) and gives the last line it echoed. With no
// stream (-1) it gives the empty text at once. Closes the stream. Each echoed
// line also goes to `on_echo` when given.
std::string read_host_stderr(int fd, const std::function<void(const std::string&)>& on_echo = {});

}  // namespace vorq
