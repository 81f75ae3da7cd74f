#include "features/boot/boot.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

#include "core/desktop_state.h"
#include "core/splash_state.h"
#include "core/text.h"
#include "platform/json_read.h"

namespace vorq {
namespace {

constexpr std::size_t kStderrLineChars = 280;

void print_line(const std::string& text) {
  // One call per line, so lines from the two reader threads never interleave.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_failure(App& app, const std::string& title, const std::string& detail) {
  apply_boot_progress(app, json{{"event", "failed"}, {"title", title}, {"detail", detail}});
}

std::optional<json> parse_report(std::string_view line) {
  // A byte-order mark is not JSON, although the parser would skip it.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return platform::parse_json_limited(line);
}

const std::string* string_key(const json& report, const char* key) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

enum class BootEnd { success, failure };

void end_boot(BootEnd end) {
  if (end == BootEnd::success) return;
  boot_running.store(false);
  boot_failed.store(true);
}

BootEnd run_hosted_flow(App& app, BootClock::time_point start, const BootServices& services) {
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
  if (services.open_workspace(app, kHostedAssistantPage, "", start)) return BootEnd::success;
  report_failure(app, "Vorq couldn't connect", "Check your internet connection, then try again.");
  return BootEnd::failure;
}

BootEnd run_local_flow(App& app, BootClock::time_point start, const BootFolders& folders,
                       const BootServices& services) {
  const fs::path& code_dir = folders.code_dir;
  const fs::path& project_dir = folders.project_dir;
  if (!folders.has_code) {
    report_failure(app, "VorqAgent didn't finish starting", "The desktop app could not find the assistant on this PC.");
    return BootEnd::failure;
  }
  auto child = platform::spawn_child(desktop_host_command(code_dir, project_dir));
  if (!child) {
    report_failure(app, "VorqAgent didn't start", "The desktop host could not start (" + child.error() + ").");
    return BootEnd::failure;
  }

  std::future<std::string> last_stderr_line;
  try {
    std::packaged_task<std::string()> task([fd = child->stderr_fd] { return read_host_stderr(fd); });
    last_stderr_line = task.get_future();
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    fatal("the desktop host's error reader could not be started");
  }

  LocalBoot boot{start, {}, std::nullopt, false};
  run_report_loop(app, boot, child->stdout_fd, services);
  ::close(child->stdout_fd);
  (void)platform::wait_child(child->pid);
  std::string last_line;
  try {
    last_line = last_stderr_line.get();
  } catch (...) {
    // A reader that ended abnormally gives the empty text.
  }

  if (boot.opened) return BootEnd::success;
  report_failure(app, "VorqAgent didn't finish starting", exit_failure_detail(boot, last_line));
  return BootEnd::failure;
}

void start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fatal("the boot thread could not be started");
  }
}

}  // namespace

platform::ChildCommand desktop_host_command(const fs::path& code_dir, const fs::path& project_dir) {
  platform::ChildCommand c;
  const fs::path venv_python = project_dir / ".venv" / "bin" / "python";
  std::error_code ec;
  c.program = fs::is_regular_file(venv_python, ec) ? venv_python.string() : std::string("python3");
  c.args = {"-m", "launcher.desktop_host", "--project", project_dir.string()};
  c.cwd = code_dir;
  c.env = {{"PYTHONUNBUFFERED", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONPATH", code_dir.string()}};
  return c;
}

void handle_host_report(App& app, LocalBoot& boot, std::string_view line, const BootServices& services) {
  std::optional<json> report = parse_report(line);
  if (!report) return;
  const std::string* event_text = string_key(*report, "event");
  const std::string event = event_text ? *event_text : std::string();

  if (event == "session") {
    if (const std::string* value = string_key(*report, "value")) boot.token = *value;
    return;
  }
  if (const std::string* title = string_key(*report, "title")) print_line("desktop: " + *title);
  apply_boot_progress(app, *report);

  if (event == "ready") {
    const std::string* url = string_key(*report, "url");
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
    const std::string* detail = string_key(*report, "detail");
    boot.failure_detail = detail ? std::optional<std::string>(*detail) : std::nullopt;
  }
}

void run_report_loop(App& app, LocalBoot& boot, int fd, const BootServices& services) {
  platform::read_lines(fd, [&](std::string_view line) {
    if (!is_valid_utf8(line)) return;
    handle_host_report(app, boot, line, services);
  });
}

std::string exit_failure_detail(const LocalBoot& boot, const std::string& last_stderr_line) {
  if (boot.failure_detail) return *boot.failure_detail;
  if (!last_stderr_line.empty()) return last_stderr_line;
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

std::string read_host_stderr(int fd) {
  if (fd < 0) return {};
  std::string last;
  platform::read_lines(fd, [&](std::string_view line) {
    if (!is_valid_utf8(line)) return;
    std::string text = redact_host_line(line);
    if (text.empty()) return;
    print_line("desktop host: " + text);
    last = std::move(text);
  });
  ::close(fd);
  return last;
}

void run_boot_with(App& app, const BootServices& services) {
  if (boot_running.exchange(true)) return;
  boot_failed.exchange(false);
  const BootClock::time_point start = BootClock::now();
  end_boot(hosted_mode.load() ? run_hosted_flow(app, start, services)
                              : run_local_flow(app, start, services.find_folders(app.args), services));
}

void run_boot_thread(App& app) {
  // boot_fn holds the boot the set-up hook wired; going through it lets tests
  // stand in for it.
  start_detached([&app] { shell_state(app).boot_fn(app); });
}

void call_boot_fn_thread(App& app) {
  start_detached([&app] { shell_state(app).boot_fn(app); });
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
