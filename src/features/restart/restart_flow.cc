/*
 * Runs the restart and rebuild flows off the event-loop thread. start_backend_restart_with claims
 * Shell::restart_running and starts run_restart_worker. The worker sets the flow kind and progress
 * record, opens the `flow` window through the event loop, runs run_restart_flow, and turns its
 * result into a finished or failed splash. run_restart_flow may build the front end first, then
 * asks the window service to restart, follows the report file in wait_for_done, polls until the
 * assistant answers, and reloads the main window. Every outside call, clock and wait limit comes
 * from RestartServices.
 */
#include "features/restart/restart_flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "core/command_answers.h"
#include "core/desktop_state.h"
#include "core/local_service.h"
#include "core/main_webview.h"
#include "core/session_cookie.h"
#include "core/shell_log.h"
#include "core/splash_state.h"
#include "features/restart/frontend_build.h"
#include "platform/json_read.h"
#include "platform/loop_call.h"
#include "platform/small_file.h"
#include "platform/threads.h"

namespace vorq {
namespace {

using platform::fail;

// A report file larger than this counts as no report in that pass.
constexpr std::size_t kReportCap = 64 * 1024;
// The lag allowed for the service's clock: t0 is set this far before now, and a report is treated
// as dated in the future only when it starts more than this past now.
constexpr double kReportSlack = 2;  // seconds
// The logical size of the `flow` window, used both to build it and to centre it over the main
// window.
constexpr double kFlowWidth = 500, kFlowHeight = 312;
// A note counts as accepted only when it begins with this text; any other note, or an empty one,
// fails the flow.
constexpr std::string_view kAcceptedNote = "The assistant is restarting";

struct ModeRow {
  FlowMode mode;
  const char* word;
  const char* title;
  std::uint32_t steps;
  const char* failure_title;
  std::uint32_t stopping_step;  // the step "Stopping"; "Starting" and "Reconnecting" follow it
};

// In both rows Reconnecting, at stopping_step + 2, is the last step: 1 + 2 = 3 for restart and 2 +
// 2 = 4 for rebuild, matching `steps`.
constexpr ModeRow kModes[] = {
    {FlowMode::restart, "restart", "Restarting backend", 3, "Restart didn't finish", 1},
    {FlowMode::rebuild, "rebuild", "Rebuilding", 4, "Rebuild didn't finish", 2},
};

// Any mode other than rebuild takes the restart row.
const ModeRow& row_of(FlowMode mode) { return mode == FlowMode::rebuild ? kModes[1] : kModes[0]; }

void log(App& app, const std::string& text) { append_shell_log(shell_state(app).project_dir, text); }

platform::WindowSettings flow_window_settings() {
  WindowConfig c;
  c.label = "flow";
  c.url = "index.html?flow=1";
  c.title = "VorqAgent";
  c.width = kFlowWidth;
  c.height = kFlowHeight;
  c.resizable = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.shadow = true;
  c.background = Rgba{0, 0, 0, 0};
  c.inspector = false;
  return platform::WindowSettings{c, {}, {}, {}};
}

// On the event-loop thread: brings an existing `flow` window up, or builds
// one over the main window.
platform::Status raise_or_build_flow_window(platform::Platform& p) {
  // An existing window is only raised and shown, not moved, and the results of both calls are
  // ignored.
  if (p.window_exists("flow")) {
    (void)p.set_always_on_top("flow", true);
    (void)p.show("flow");
    return {};
  }
  std::optional<FlowPlace> place = flow_window_place(p.window_info("main"));
  platform::WindowSettings settings = flow_window_settings();
  // Without a place (main window unknown, minimized or without a frame), the platform centres the
  // window on screen and shows it at once.
  settings.window.centered = !place;
  // Placed before it first shows, so it never appears elsewhere first.
  settings.window.visible = !place;
  if (auto built = p.create_window(settings); !built) return built;
  if (place) {
    (void)p.move_window("flow", place->x, place->y);
    (void)p.show("flow");
  }
  return {};
}

platform::Status open_flow_window(App& app) {
  auto& p = app.platform;
  auto opened = platform::call_on_loop(p, [&p] { return raise_or_build_flow_window(p); }, kWindowLimit);
  // There are two layers of failure: the hand-off to the event loop and the window step it ran.
  // Either layer's text goes into the message.
  std::string error = !opened ? opened.error() : !*opened ? opened->error() : "";
  if (!error.empty()) return fail("The progress window could not open (" + error + ").");
  return {};
}

void close_flow_window(App& app) {
  auto& p = app.platform;
  (void)platform::call_on_loop(
      p, [&p] { return p.window_exists("flow") ? p.close("flow") : platform::Status{}; }, kWindowLimit);
}

// Follows the report file until the phase `done`: steps, log lines and the
// two limits.
platform::Status wait_for_done(App& app, const ModeRow& row, double t0, const RestartServices& s) {
  // The report is read from the project's logs folder, the same project_dir the shell log uses.
  const fs::path file = shell_state(app).project_dir / "logs" / "desktop-restart.json";
  const auto start = s.now();
  bool seen = false;
  std::string remembered;
  // The start times of reports that were dated later than now when read.
  std::set<double> from_the_future;
  while (true) {
    // The report is re-read on every pass. A missing or unreadable report only lets the clocks run
    // on.
    std::optional<RestartReport> report = read_restart_report(file);
    // A report dated later than now is no report of this restart, whatever
    // wrote it, and stays none once the clock has caught up with it: it
    // would hold the flow until its last limit. The slack is the one allowed
    // for a service clock running behind.
    if (report && report->started > s.unix_now() + kReportSlack) from_the_future.insert(report->started);
    // Only reports started at or after t0 count, and never one once seen dated in the future.
    // Example: asked at 1000.0 gives t0 998.0, so a report started at 997.5 is ignored. One
    // started at 1003 and read at 1000.5 is past 1002.5, so it stays ignored later.
    if (report && report->started >= t0 && !from_the_future.contains(report->started)) {
      seen = true;
      std::string key = report->phase + ":" + report->detail;
      // A report acts, and is logged, only when its phase or detail changes. Unknown phases are
      // logged and remembered but move no step.
      if (key != remembered) {
        log(app, "restart: " + report->phase + " " + report->detail);
        const std::string& phase = report->phase;
        if (phase == "checking" || phase == "stopping") {
          set_splash_step(app, row.stopping_step, "Stopping", report->detail);
        } else if (phase == "starting") {
          set_splash_step(app, row.stopping_step + 1, "Starting", report->detail);
        } else if (phase == "failed") {
          return fail(report->detail.empty() ? std::string("The backend did not restart.") : report->detail);
        } else if (phase == "done") {
          return {};
        }
        remembered = std::move(key);
      }
    }
    const auto elapsed = s.now() - start;
    // first_report_limit applies only until a matching report is seen. done_limit caps the whole
    // wait, and its text names the default of 420 seconds.
    if (!seen && elapsed > s.first_report_limit)
      return fail(
          "The window service didn't report the restart. It may be running older code: restart it once, then try "
          "again.");
    if (elapsed > s.done_limit) return fail("The backend did not come back within 7 minutes.");
    s.sleep(s.report_poll);
  }
}

}  // namespace

RestartServices default_restart_services() {
  RestartServices s;
  // The cookie is read from the main window.
  s.session_cookie = [](App& app) { return session_cookie_header(app.platform, "main"); };
  s.frontend_build = run_frontend_build;
  s.request_restart = [](const std::string& cookie) { return post_desktop_action(cookie, "restart-backend"); };
  s.assistant_live = [](const std::string& cookie) { return local_service_live(cookie); };
  s.reload_main = reload_main_and_wait;
  s.unix_now = [] {
    // Wall-clock seconds with fractions, compared against the report's `started`.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

std::optional<RestartReport> read_restart_report(const fs::path& file) {
  // A FIFO, a folder or an endless file put in the report's place counts as
  // no report in this pass.
  std::optional<std::string> text = platform::read_small_regular_file(file, kReportCap);
  if (!text) return std::nullopt;
  std::optional<json> value = platform::parse_json_limited(*text);
  if (!value) return std::nullopt;
  RestartReport report;
  // A value that is not an object, or has fields of the wrong type, still gives a report. Its
  // started of 0 lies before any t0, so wait_for_done ignores it.
  if (value->is_object()) {
    if (auto it = value->find("started"); it != value->end() && it->is_number()) report.started = it->get<double>();
    if (auto it = value->find("phase"); it != value->end() && it->is_string()) report.phase = it->get<std::string>();
    if (auto it = value->find("detail"); it != value->end() && it->is_string()) report.detail = it->get<std::string>();
  }
  return report;
}

std::optional<FlowPlace> flow_window_place(const platform::Result<platform::WindowInfo>& main) {
  if (!main || main->minimized) return std::nullopt;
  const double s = main->scale;
  const platform::Rect& r = main->outer;
  // A window not on screen yet has no frame to centre over.
  if (!(s > 0) || r.width <= 0 || r.height <= 0) return std::nullopt;
  // Outer geometry is divided by the scale to get logical pixels. Example: x 200, y 100, 1600×1000
  // at scale 2 gives 100, 50, 800×500, so the place is 100 + (800 − 500)/2 = 250 and 50 + (500 −
  // 312)/2 = 144.
  return FlowPlace{r.x / s + (r.width / s - kFlowWidth) * 0.5, r.y / s + (r.height / s - kFlowHeight) * 0.5};
}

platform::Status start_backend_restart(App& app, FlowMode mode) {
  return start_backend_restart_with(app, mode, default_restart_services());
}

platform::Status start_backend_restart_with(App& app, FlowMode mode, RestartServices services) {
  Shell& shell = shell_state(app);
  // Checked before the flag is claimed, so a refused rebuild leaves restart_running untouched.
  if (mode == FlowMode::rebuild && shell.packaged)
    return fail("Rebuild is only available when running from a development checkout.");
  // exchange claims the flag atomically, and a second caller is refused. The thread holds `app` by
  // reference, so the App must outlive it.
  if (shell.restart_running.exchange(true)) return fail("A restart is already running.");
  platform::start_thread("the restart worker",
                         [&app, mode, services = std::move(services)] { run_restart_worker(app, mode, services); });
  return {};
}

void run_restart_worker(App& app, FlowMode mode, const RestartServices& services) {
  Shell& shell = shell_state(app);
  const ModeRow& row = row_of(mode);
  {
    std::lock_guard hold(shell.flow_kind_lock);
    // Stored as the enum's number, 1 or 2.
    shell.flow_kind = static_cast<std::uint8_t>(mode);
  }
  {
    // Not sent: a new `flow` page asks for it, and the first step sends it.
    json first = initial_splash_state(row.word, row.title, row.steps);
    std::lock_guard hold(shell.splash_lock);
    shell.splash_state = std::move(first);
  }
  // If the window cannot open, the flow never runs and only the log records it.
  if (auto opened = open_flow_window(app); !opened) {
    log(app, "restart: " + opened.error());
  } else {
    log(app, std::string(row.title) + "\u2026");
    if (auto result = run_restart_flow(app, mode, services)) {
      log(app, std::string(row.title) + ": done.");
      finish_splash(app);
      // close_pause (300 ms by default) separates finishing the progress record from closing the
      // window.
      services.sleep(services.close_pause);
      close_flow_window(app);
      schedule_desktop_state(app);
    } else {
      log(app, std::string(row.title) + " failed: " + result.error());
      // On failure the window stays open, showing the mode's failure title and the error.
      fail_splash(app, row.failure_title, result.error());
    }
  }
  // The flag is cleared after either branch, so a new flow can start.
  shell.restart_running.store(false);
}

platform::Status run_restart_flow(App& app, FlowMode mode, const RestartServices& s) {
  const ModeRow& row = row_of(mode);
  // The main window and cookie are checked before any build, so these failures come before
  // anything runs.
  if (auto main = main_window_or_error(app); !main) return fail(main.error());
  auto cookie = s.session_cookie(app);
  if (!cookie) return fail(cookie.error());
  if (mode == FlowMode::rebuild) {
    // A build failure ends the flow before the service is asked.
    if (auto built = s.frontend_build(app); !built) return built;
  }

  set_splash_step(app, row.stopping_step, "Stopping", "Asking the window service to restart the assistant.");
  // Two seconds of slack for a service whose clock reads a little behind.
  const double t0 = s.unix_now() - kReportSlack;
  auto note = s.request_restart(*cookie);
  if (!note) return fail(note.error());
  if (!note->starts_with(kAcceptedNote))
    return fail(note->empty() ? std::string("The restart was not accepted.") : *note);

  if (auto done = wait_for_done(app, row, t0, s); !done) return done;

  set_splash_step(app, row.stopping_step + 2, "Reconnecting", "Waiting for the assistant to answer.");
  const auto start = s.now();
  while (true) {
    // The limit is checked before each poll. The text's minute is the default live_limit.
    if (s.now() - start >= s.live_limit) return fail("The assistant restarted but did not answer within a minute.");
    if (s.assistant_live(*cookie)) break;
    s.sleep(s.live_poll);
  }
  set_splash_detail(app, "Reloading the window on the same page.");
  // The reload's result is the flow's result.
  return s.reload_main(app);
}

}  // namespace vorq
