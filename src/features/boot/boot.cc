#include "features/boot/boot.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core/desktop_state.h"
#include "core/splash_state.h"
#include "core/text.h"
#include "features/boot/host_group.h"
#include "platform/diagnostics.h"
#include "platform/json_read.h"
#include "platform/small_file.h"
#include "platform/threads.h"

namespace vorq {

using platform::string_at;

namespace {

constexpr std::size_t kStderrLineChars = 280;

// Never waits: a boot must not stall because nobody reads the error output.
void print_line(const std::string& text) { platform::write_diagnostic_line(text); }

// A boot's claim on boot_running is taken and given up under this lock, and
// a failing boot shows its failure in the same hold as it gives up its claim:
// a "Try again" pressed the moment the failure shows always finds the way
// clear, and no later boot's splash is painted over by an older failure.
// Taken before any other lock the boot takes, never inside one.
std::mutex& claim_lock() {
  static auto* lock = new std::mutex;  // boot threads may outlive exit's clean-up
  return *lock;
}

bool claim_boot() {
  std::lock_guard hold(claim_lock());
  return !boot_running.exchange(true);
}

// The boot that reads a host's reports, from its start until the boot ends:
// a later boot request ends its host when its failure is what the splash
// shows.
struct HostInBoot {
  std::mutex lock;
  bool reading = false;
  bool failure_shown = false;
  bool superseded = false;
};
HostInBoot& host_in_boot() {
  static auto* host = new HostInBoot;  // boot threads may outlive exit's clean-up
  return *host;
}

constexpr auto kTakeOverWait = std::chrono::seconds(5);

// A request for a boot while one runs: when that boot's host has reported
// `failed` and stays (or exited and left processes in its group), "Try again"
// must still start a new boot. The host's whole group is ended, and the
// running boot's end is waited for. True when the running boot has ended.
bool end_boot_of_failed_host(std::chrono::milliseconds grace) {
  HostInBoot& host = host_in_boot();
  {
    std::lock_guard hold(host.lock);
    if (!host.reading || !host.failure_shown) return false;
    host.superseded = true;
  }
  // The host kept last is that boot's: no other boot has started one since.
  end_kept_host(grace);
  const auto began = std::chrono::steady_clock::now();
  while (boot_running.load()) {
    if (std::chrono::steady_clock::now() - began > kTakeOverWait) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The last line the error reader echoed, and whether it has ended.
struct HostErrors {
  std::mutex lock;
  std::condition_variable changed;
  std::string last;
  bool ended = false;
};

// The failure a boot ends with, shown once the boot has given up its claim.
struct ShownFailure {
  std::string title, detail;
};

void report_failure(App& app, const ShownFailure& failure) {
  apply_boot_progress(app, json{{"event", "failed"}, {"title", failure.title}, {"detail", failure.detail}});
}

std::optional<json> parse_report(std::string_view line) {
  // A byte-order mark is not JSON, although the parser would skip it.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return platform::parse_json_limited(line);
}

// Marked before the splash shows the failure: a "Try again" pressed the
// moment it appears must find the host to end.
void mark_failure_shown() {
  HostInBoot& host = host_in_boot();
  std::lock_guard hold(host.lock);
  host.failure_shown = true;
}

// How a boot ended: with the workspace open, or with the failure to show
// (none when a newer boot has taken over).
struct BootEnd {
  bool opened = false;
  std::optional<ShownFailure> failure;
};
const BootEnd kOpened{true, std::nullopt};

BootEnd failure(std::string title, std::string detail) {
  return {false, ShownFailure{std::move(title), std::move(detail)}};
}

// The boot's host is no longer one a request for a new boot should end; true
// when such a request has taken over from the boot.
bool leave_host_in_boot() {
  HostInBoot& host = host_in_boot();
  std::lock_guard hold(host.lock);
  const bool superseded = host.superseded;
  host.reading = false;
  host.failure_shown = false;
  host.superseded = false;
  return superseded;
}

// Gives up the claim of a boot that did not open the workspace, and shows its
// failure in the same hold of the claim lock.
void end_failed_boot(App& app, const BootEnd& end) {
  std::lock_guard hold(claim_lock());
  // A new boot has taken over; its splash is not this one's to fail.
  const bool superseded = leave_host_in_boot();
  boot_running.store(false);
  boot_failed.store(true);
  if (end.failure && !superseded) report_failure(app, *end.failure);
}

BootEnd run_hosted_flow(App& app, BootClock::time_point start, const BootServices& services) {
  if (services.prepare_workspace) services.prepare_workspace(app);
  BootUpdateResult update = services.update_check(app);
  if (update.kind == BootUpdateResult::Kind::installed) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (update.kind == BootUpdateResult::Kind::failed) print_line("update check: " + update.error);
  apply_boot_progress(app, json{{"event", "status"},
                                {"phase", "connecting"},
                                {"title", "Opening Vorq"},
                                {"detail", "Connecting to your account."},
                                {"progress", 0.5}});
  if (services.open_workspace(app, kHostedAssistantPage, "", start)) return kOpened;
  return failure("Vorq couldn't connect", "Check your internet connection, then try again.");
}

BootEnd run_local_flow(App& app, BootClock::time_point start, const BootFolders& folders,
                       const BootServices& services) {
  const fs::path& code_dir = folders.code_dir;
  const fs::path& project_dir = folders.project_dir;
  if (!folders.has_code) {
    return failure("VorqAgent didn't finish starting", "The desktop app could not find the assistant on this PC.");
  }
  // The main window's web process starts while the host does.
  if (services.prepare_workspace) services.prepare_workspace(app);
  // A host an earlier boot left running, or what a host that exited left in
  // its group, would hold the port the new one needs, and could report into
  // the new boot's splash.
  end_kept_host(services.host_end_grace);
  auto child = platform::spawn_child(desktop_host_command(code_dir, project_dir));
  if (!child) return failure("VorqAgent didn't start", "The desktop host could not start (" + child.error() + ").");

  auto errors = std::make_shared<HostErrors>();
  platform::start_thread("the desktop host's error reader", [fd = child->stderr_fd, errors] {
    read_host_stderr(fd, [&errors](const std::string& line) {
      std::lock_guard hold(errors->lock);
      errors->last = line;
    });
    std::lock_guard hold(errors->lock);
    errors->ended = true;
    errors->changed.notify_all();
  });

  // Kept unreaped until nothing of its group runs, or a boot has ended the
  // group: its id, and its group's, are never another process's while a
  // boot could signal them.
  std::shared_ptr<KeptHost> kept = keep_host(child->pid);
  HostInBoot& host = host_in_boot();
  {
    std::lock_guard hold(host.lock);
    host.reading = true;
    host.failure_shown = false;
    host.superseded = false;
  }
  LocalBoot boot{start, {}, std::nullopt, false};
  // Watching the host itself, not only its output: a host that closed its
  // output but runs on, or one that left a process holding its output, must
  // not keep the boot from its end.
  const bool exited = platform::read_child_lines(
      child->stdout_fd, child->pid,
      [&](std::string_view line) {
        std::optional<std::string> event = handle_host_report(app, boot, line, services);
        if (!event || *event == "session") return;
        std::lock_guard hold(host.lock);
        host.failure_shown = *event == "failed" && !boot.opened;
      },
      services.host_watch);
  ::close(child->stdout_fd);
  let_go_of_host(kept);
  if (boot.opened) {
    (void)leave_host_in_boot();
    return kOpened;
  }
  // The host stays the boot's until the boot has ended: a "Try again" pressed
  // meanwhile, on a failure the host reported, takes over from it.
  std::string last_line;
  {
    std::unique_lock hold(errors->lock);
    errors->changed.wait_for(hold, services.host_watch.after_exit, [&] { return errors->ended; });
    last_line = errors->last;
  }

  return failure("VorqAgent didn't finish starting", exit_failure_detail(boot, last_line, !exited));
}

}  // namespace

platform::ChildCommand desktop_host_command(const fs::path& code_dir, const fs::path& project_dir) {
  platform::ChildCommand c;
  const fs::path venv_python = project_dir / ".venv" / "bin" / "python";
  c.program = platform::is_file(venv_python) ? venv_python.string() : std::string("python3");
  c.args = {"-m", "launcher.desktop_host", "--project", project_dir.string()};
  c.cwd = code_dir;
  c.env = {{"PYTHONUNBUFFERED", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONPATH", code_dir.string()}};
  return c;
}

std::optional<std::string> handle_host_report(App& app, LocalBoot& boot, std::string_view line,
                                              const BootServices& services) {
  if (!is_valid_utf8(line)) return std::nullopt;
  std::optional<json> report = parse_report(line);
  if (!report) return std::nullopt;
  const std::string* event_text = string_at(*report, "event");
  const std::string event = event_text ? *event_text : std::string();

  if (event == "session") {
    if (const std::string* value = string_at(*report, "value")) boot.token = *value;
    return event;
  }
  if (const std::string* title = string_at(*report, "title")) print_line("desktop: " + cut_report_text(*title));
  if (event == "failed" && !boot.opened) mark_failure_shown();
  apply_boot_progress(app, *report);

  if (event == "ready") {
    const std::string* url = string_at(*report, "url");
    const std::string address = url ? *url : std::string(kDefaultWorkspace);
    platform::Status opened = services.open_workspace(app, address, boot.token, boot.start);
    if (opened) {
      boot.opened = true;
    } else {
      boot.failure_detail = opened.error();
    }
    // The token goes with one opening only.
    boot.token.clear();
  } else if (event == "failed") {
    const std::string* detail = string_at(*report, "detail");
    boot.failure_detail = detail ? std::optional<std::string>(cut_report_text(*detail)) : std::nullopt;
  }
  return event;
}

std::string exit_failure_detail(const LocalBoot& boot, const std::string& last_stderr_line, bool host_runs_on) {
  if (boot.failure_detail) return *boot.failure_detail;
  if (!last_stderr_line.empty()) return last_stderr_line;
  if (host_runs_on) return "The desktop host stopped reporting its progress before the workspace was ready.";
  return "The desktop host exited before the workspace was ready.";
}

std::string redact_host_line(std::string_view line) {
  std::string_view text = trim_white_space(line);
  std::string out;
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    auto lower = [&](std::size_t k) { return static_cast<char>(text[i + k] | 0x20); };
    if (lower(0) == 'k' && lower(1) == 'e' && lower(2) == 'y' && text[i + 3] == '=') {
      found = i;
      break;
    }
  }
  if (found == std::string_view::npos) {
    out = text;
  } else {
    out = std::string(text.substr(0, found + 4)) + "[redacted]";
  }
  return std::string(utf8_prefix(out, kStderrLineChars));
}

std::string read_host_stderr(int fd, const std::function<void(const std::string&)>& on_echo) {
  if (fd < 0) return {};
  std::string last;
  platform::read_lines(fd, [&](std::string_view line) {
    if (!is_valid_utf8(line)) return;
    std::string text = redact_host_line(line);
    if (text.empty()) return;
    print_line("desktop host: " + text);
    if (on_echo) on_echo(text);
    last = std::move(text);
  });
  ::close(fd);
  return last;
}

void run_boot_with(App& app, const BootServices& services) {
  if (!claim_boot()) {
    if (!end_boot_of_failed_host(services.host_end_grace) || !claim_boot()) return;
  }
  boot_failed.exchange(false);
  const BootClock::time_point start = BootClock::now();
  const BootEnd end = hosted_mode.load() ? run_hosted_flow(app, start, services)
                                         : run_local_flow(app, start, services.find_folders(app.args), services);
  if (end.opened) return;
  // Before the boot lets go of its claim: a boot that follows prepares anew.
  if (services.drop_workspace_preparation) services.drop_workspace_preparation(app);
  end_failed_boot(app, end);
}

void run_boot_thread(App& app) {
  // boot_fn holds the boot the set-up hook wired; going through it lets tests
  // stand in for it.
  platform::start_thread("the boot thread", [&app] { shell_state(app).boot_fn(app); });
}

void on_page_load_finished(App& app, const platform::PageLoad& load) {
  if (!load.finished) return;
  if (load.webview == "splash") {
    run_boot_thread(app);
  } else if (load.webview == "main") {
    Shell& shell = shell_state(app);
    std::optional<std::promise<void>> waiter;
    {
      std::lock_guard hold(shell.page_load_waiter_lock);
      waiter = std::exchange(shell.page_load_waiter, std::nullopt);
    }
    if (waiter) {
      try {
        waiter->set_value();
      } catch (const std::future_error&) {
      }
    }
    schedule_desktop_state(app);
  }
}

}  // namespace vorq
