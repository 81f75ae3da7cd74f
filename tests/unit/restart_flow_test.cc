/*
 * Drives the backend restart and rebuild flow through start_backend_restart_with, with every
 * outside service replaced by FlowWorld. The flow asks the window service to restart and follows
 * the phases written to logs/desktop-restart.json. It then probes until the assistant answers and
 * reloads the main window, showing each step in a separate flow window and in the splash state,
 * and writing the shell log. FlowWorld's clock moves only when the flow sleeps, and scripted
 * reports are written as that clock passes their times, so limits of seconds or minutes run
 * instantly. The tests read back log lines, emitted steps, splash state and window operations, and
 * also check window placement and the reading of broken report files.
 */
#include "features/restart/restart_flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "commands/dispatcher.h"
#include "support/read_file.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ShellWorld;
using testing::TempDir;

// unix_now starts from this value, and each report's started field is compared with it.
constexpr double kRequestTime = 1'700'000'000.0;  // the wall clock when the flow starts

// The report text as the window service writes it, where started is a wall-clock time in seconds.
std::string report(double started, const std::string& phase, const std::string& detail) {
  return json{{"started", started}, {"phase", phase}, {"detail", detail}}.dump();
}

// A main window on the local service, a window service scripted on a
// virtual clock that only moves when the flow sleeps, and what the flow did.
struct FlowWorld {
  TempDir tmp;
  ShellWorld w{"main"};

  std::mutex lock;
  // Virtual time since the flow started; both clocks in services are derived from it.
  std::chrono::milliseconds elapsed{0};
  // Report file contents, each written once the virtual clock reaches it
  // (seconds after the restart request).
  std::vector<std::pair<double, std::string>> reports;
  std::size_t next_report = 0;

  platform::Result<std::string> cookie = std::string("vorq_session=abc");
  platform::Status build_result;
  platform::Result<std::string> note = std::string("The assistant is restarting.");
  int live_after = 1;  // probes answered "not yet" first; -1: never alive
  platform::Status reload_result;
  std::function<void()> on_request;

  // Atomic because the services run on the flow's worker thread while the test reads the counts on
  // its own thread.
  std::atomic<int> builds{0}, requests{0}, probes{0}, reloads{0};
  // Filled under lock by the build, request and reload services.
  std::vector<std::string> order;  // "build", "request", "reload"

  FlowWorld() { w.app.shell->project_dir = tmp.path() / "project"; }

  fs::path report_file() { return w.app.shell->project_dir / "logs" / "desktop-restart.json"; }
  // Writes a side file and renames it over the report, so a read never meets a half-written
  // report.
  void write_report(const std::string& text) {
    fs::create_directories(report_file().parent_path());
    std::ofstream(report_file().string() + ".tmp") << text;
    fs::rename(report_file().string() + ".tmp", report_file());
  }
  // Writes every scripted report that is due; call with `lock` held.
  void write_due_reports() {
    // With elapsed at 1250 ms, now is 1.25, and every report due at or before 1.25 s is written in
    // list order. The loop stops at the first later one, so reports must be listed in time order.
    double now = elapsed.count() / 1000.0;
    while (next_report < reports.size() && reports[next_report].first <= now) write_report(reports[next_report++].second);
  }

  RestartServices services() {
    RestartServices s;
    s.session_cookie = [this](App&) { return cookie; };
    s.frontend_build = [this](App&) {
      ++builds;
      std::lock_guard hold(lock);
      order.push_back("build");
      return build_result;
    };
    // The hook runs before the lock is taken, so a hook that blocks leaves the clocks and sleep
    // free. Reports due at time 0 are written here, after the request and before the first sleep.
    s.request_restart = [this](const std::string& c) -> platform::Result<std::string> {
      EXPECT_EQ(c, "vorq_session=abc");
      ++requests;
      if (on_request) on_request();
      std::lock_guard hold(lock);
      order.push_back("request");
      write_due_reports();
      return note;
    };
    // Probes count from 0: with live_after 2, probes 0 and 1 answer no and probe 2 answers yes,
    // three probes in all.
    s.assistant_live = [this](const std::string&) {
      int n = probes++;
      return live_after >= 0 && n >= live_after;
    };
    s.reload_main = [this](App&) {
      ++reloads;
      std::lock_guard hold(lock);
      order.push_back("reload");
      return reload_result;
    };
    // The wall clock the flow sees: kRequestTime plus the virtual time.
    s.unix_now = [this] {
      std::lock_guard hold(lock);
      return kRequestTime + elapsed.count() / 1000.0;
    };
    s.now = [this] {
      std::lock_guard hold(lock);
      return std::chrono::steady_clock::time_point(elapsed);
    };
    // Advances the virtual clock instead of waiting, then writes whatever has come due.
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard hold(lock);
      elapsed += d;
      write_due_reports();
    };
    return s;
  }

  // Starts a flow and runs the event loop until its worker has ended.
  platform::Status run(FlowMode mode) {
    // The result says only whether the flow started; how it ended is read from the log and the
    // splash state.
    auto started = start_backend_restart_with(w.app, mode, services());
    wait();
    return started;
  }
  // The final run_pending takes work posted just before restart_running was cleared.
  void wait() {
    while (w.app.shell->restart_running.load()) w.p.run_pending_for(5ms);
    w.p.run_pending();
  }

  std::vector<std::string> log() {
    std::vector<std::string> lines;
    std::istringstream text(read_file(w.app.shell->project_dir / "logs" / "desktop-shell.log"));
    // substr(9) drops the time stamp at the start of each line.
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(9));
    return lines;
  }
  json splash() {
    std::lock_guard hold(w.app.shell->splash_lock);
    return w.app.shell->splash_state;
  }
  // The steps the `flow` window was shown, as "step label: detail", each
  // change once.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& e : w.p.emitted()) {
      // Only desktop:splash events sent to the flow window count, and updates carrying an error or
      // done are not steps.
      if (e.window != "flow" || e.event != "desktop:splash" || !e.payload["error"].is_null() || e.payload["done"] == true)
        continue;
      std::string s = std::to_string(e.payload["step"].get<int>()) + " " + e.payload["label"].get<std::string>() +
                      ": " + e.payload["detail"].get<std::string>();
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  std::size_t count_op(const std::string& op) {
    auto ops = w.p.ops();
    return std::count(ops.begin(), ops.end(), op);
  }
  double virtual_seconds() {
    std::lock_guard hold(lock);
    return elapsed.count() / 1000.0;
  }
};

// The step details shown while asking, while waiting on the probes and while reloading; kOlderCode
// is the failure given when no report of this restart arrives.
const std::string kAsking = "Asking the window service to restart the assistant.";
const std::string kWaiting = "Waiting for the assistant to answer.";
const std::string kReloading = "Reloading the window on the same page.";
const std::string kOlderCode =
    "The window service didn't report the restart. It may be running older code: restart it once, then try again.";

// checking and stopping show as step 1 and starting as step 2. done leads to step 3, first waiting
// for the probes and then reloading. live_after 2 makes three probes, and flow_kind 1 marks a
// restart.
TEST(RestartFlow, RestartFollowsTheReportToTheReload) {
  FlowWorld f;
  f.reports = {{0.3, report(kRequestTime, "checking", "Checking the assistant.")},
               {0.6, report(kRequestTime, "stopping", "Stopping the assistant.")},
               {0.9, report(kRequestTime, "starting", "Starting the assistant.")},
               {1.2, report(kRequestTime, "done", "The assistant restarted.")}};
  f.live_after = 2;
  ASSERT_TRUE(f.run(FlowMode::restart));

  EXPECT_EQ(f.log(), (std::vector<std::string>{
                         "Restarting backend\u2026", "restart: checking Checking the assistant.",
                         "restart: stopping Stopping the assistant.", "restart: starting Starting the assistant.",
                         "restart: done The assistant restarted.", "Restarting backend: done."}));
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"1 Stopping: " + kAsking, "1 Stopping: Checking the assistant.",
                                                 "1 Stopping: Stopping the assistant.",
                                                 "2 Starting: Starting the assistant.", "3 Reconnecting: " + kWaiting,
                                                 "3 Reconnecting: " + kReloading}));
  json s = f.splash();
  EXPECT_EQ(s["mode"], "restart");
  EXPECT_EQ(s["title"], "Restarting backend");
  EXPECT_EQ(s["steps"], 3);
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["progress"], 1.0);
  EXPECT_EQ(f.probes.load(), 3);
  EXPECT_EQ(f.reloads.load(), 1);
  EXPECT_EQ(f.w.app.shell->flow_kind, 1);
  // The window was built as the flow window and closed after the success.
  EXPECT_EQ(f.count_op("create flow"), 1u);
  EXPECT_EQ(f.count_op("close flow"), 1u);
  EXPECT_FALSE(f.w.p.window_exists("flow"));
}

// The note No. ends the flow with a failure, and a failed flow leaves its window open, so the
// window's settings can still be read afterwards.
TEST(RestartFlow, FlowWindowSettings) {
  FlowWorld f;
  f.note = std::string("No.");
  ASSERT_TRUE(f.run(FlowMode::restart));
  const auto* flow = f.w.p.window("flow");
  ASSERT_TRUE(flow);
  const WindowConfig& c = flow->settings.window;
  EXPECT_EQ(c.url, "index.html?flow=1");
  EXPECT_EQ(c.title, "VorqAgent");
  EXPECT_EQ(c.width, 500);
  EXPECT_EQ(c.height, 312);
  EXPECT_FALSE(c.resizable);
  EXPECT_TRUE(c.transparent);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_TRUE(c.shadow);
  EXPECT_EQ(c.inspector, false);
  EXPECT_TRUE(flow->info.visible);
}

// How each way of ending shows: the failure text (empty: success), the
// requests the service saw and the shell log's last line.
TEST(RestartFlow, Outcomes) {
  // Only notes like "The assistant is restarting…" let the flow go on. Any other note, the
  // lowercase one included, ends the flow with the note as the failure, and an empty note ends it
  // with a fixed text. A report started 1.5 s before the request counts, but one 2.5 s before does
  // not; one 1.5 s ahead counts, but an hour or a year ahead does not. A missing main window or
  // cookie fails before any request.
  static const struct {
    const char* name;
    std::function<void(FlowWorld&)> arrange;
    std::string failure;
    int requests;
  } kCases[] = {
      {"note that goes on",
       [](FlowWorld& f) {
         f.note = std::string("The assistant is restarting; the window will reload.");
         f.reports = {{0.25, report(kRequestTime, "done", "")}};
       },
       "", 1},
      {"another note", [](FlowWorld& f) { f.note = std::string("The assistant is busy. Try later."); },
       "The assistant is busy. Try later.", 1},
      {"note in other case", [](FlowWorld& f) { f.note = std::string("the assistant is restarting."); },
       "the assistant is restarting.", 1},
      {"empty note", [](FlowWorld& f) { f.note = std::string(""); }, "The restart was not accepted.", 1},
      {"request fails", [](FlowWorld& f) { f.note = platform::fail("The window service did not answer."); },
       "The window service did not answer.", 1},
      {"no main window", [](FlowWorld& f) { (void)f.w.p.close("main"); }, "The main window is closed.", 0},
      {"no session cookie",
       [](FlowWorld& f) {
         f.cookie = platform::fail("Developer tools require a signed-in owner and the local desktop service.");
       },
       "Developer tools require a signed-in owner and the local desktop service.", 0},
      {"failed with detail", [](FlowWorld& f) { f.reports = {{0.5, report(kRequestTime, "failed", "Port in use.")}}; },
       "Port in use.", 1},
      {"failed without detail", [](FlowWorld& f) { f.reports = {{0.5, report(kRequestTime, "failed", "")}}; },
       "The backend did not restart.", 1},
      {"no report at all", [](FlowWorld&) {}, kOlderCode, 1},
      {"report 2.5 s before the request",
       [](FlowWorld& f) { f.reports = {{0, report(kRequestTime - 2.5, "done", "")}}; }, kOlderCode, 1},
      {"report 1.5 s before the request counts",
       [](FlowWorld& f) { f.reports = {{0, report(kRequestTime - 1.5, "done", "")}}; }, "", 1},
      {"report dated an hour ahead",
       [](FlowWorld& f) { f.reports = {{0.25, report(kRequestTime + 3600, "starting", "From the future.")}}; },
       kOlderCode, 1},
      {"report dated a year ahead that says done",
       [](FlowWorld& f) { f.reports = {{0.25, report(kRequestTime + 365 * 86400.0, "done", "")}}; }, kOlderCode, 1},
      {"report 1.5 s ahead of the shell's clock counts",
       [](FlowWorld& f) { f.reports = {{0.25, report(kRequestTime + 1.5, "done", "")}}; }, "", 1},
      {"no done within 7 minutes",
       [](FlowWorld& f) { f.reports = {{0.5, report(kRequestTime, "starting", "Loading models.")}}; },
       "The backend did not come back within 7 minutes.", 1},
      {"never alive",
       [](FlowWorld& f) {
         f.reports = {{0.5, report(kRequestTime, "done", "")}};
         f.live_after = -1;
       },
       "The assistant restarted but did not answer within a minute.", 1},
      {"reload fails",
       [](FlowWorld& f) {
         f.reports = {{0.5, report(kRequestTime, "done", "")}};
         f.reload_result = platform::fail("The window did not finish reloading.");
       },
       "The window did not finish reloading.", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FlowWorld f;
    c.arrange(f);
    // run succeeds in every case, because it reports only that the flow started.
    ASSERT_TRUE(f.run(FlowMode::restart));
    EXPECT_EQ(f.requests.load(), c.requests);
    json s = f.splash();
    auto log = f.log();
    ASSERT_FALSE(log.empty());
    // Success closes the flow window; a failure keeps it open with a changed title and the error
    // set.
    if (c.failure.empty()) {
      EXPECT_EQ(log.back(), "Restarting backend: done.");
      EXPECT_EQ(s["done"], true);
      EXPECT_FALSE(f.w.p.window_exists("flow"));
    } else {
      EXPECT_EQ(log.back(), "Restarting backend failed: " + c.failure);
      EXPECT_EQ(s["title"], "Restart didn't finish");
      EXPECT_EQ(s["error"], c.failure);
      EXPECT_EQ(s["running"], false);
      // The failure stays on screen until the user acts on it.
      EXPECT_TRUE(f.w.p.window_exists("flow"));
      EXPECT_EQ(f.count_op("close flow"), 0u);
    }
    // The running flag is cleared on every outcome, so a new flow can start.
    EXPECT_FALSE(f.w.app.shell->restart_running.load());
  }
}

TEST(RestartFlow, LimitsAreMeasuredOnTheFlowsClock) {
  {
    FlowWorld f;  // nothing reported: given up just after 20 s
    ASSERT_TRUE(f.run(FlowMode::restart));
    // The bounds allow at most one polling sleep past the 20 s limit.
    EXPECT_GT(f.virtual_seconds(), 20.0);
    EXPECT_LE(f.virtual_seconds(), 20.25);
  }
  {
    FlowWorld f;  // a report seen: waits for done up to 7 minutes
    // The report arrives at 19.5 s, just inside the 20 s wait, and switches the flow to the
    // 7-minute limit, which runs out because done never comes.
    f.reports = {{19.5, report(kRequestTime, "stopping", "")}};
    ASSERT_TRUE(f.run(FlowMode::restart));
    EXPECT_EQ(f.splash()["error"], "The backend did not come back within 7 minutes.");
    EXPECT_GT(f.virtual_seconds(), 420.0);
    EXPECT_LE(f.virtual_seconds(), 420.25);
  }
  {
    FlowWorld f;  // the live probe every 500 ms for a minute, the first at once
    f.reports = {{0.25, report(kRequestTime, "done", "")}};
    f.live_after = -1;
    ASSERT_TRUE(f.run(FlowMode::restart));
    // done is written at 0.25 s, and probes go at 0.25, 0.75 and so on every 0.5 s up to 59.75,
    // which makes 120 probes; the last 0.5 s sleep ends at 60.25.
    EXPECT_EQ(f.probes.load(), 120);
    EXPECT_DOUBLE_EQ(f.virtual_seconds(), 0.25 + 60.0);
  }
}

// A report dated in the future when the flow reads it (beyond the slack)
// never counts for that flow, also once the clock has caught up with it: the
// flow gives up after the first limit as if nothing had been reported,
// without a step or a log line from it, instead of holding on "Starting" for
// seven minutes. Within the slack it counts; a later report that is not in
// the future counts too.
TEST(RestartFlow, FutureReports) {
  // In the first case, started is kRequestTime plus 10.25, read at 0.25 s, so 10 s ahead. In the
  // rewritten case the clock reaches 12 s, past 10.25, and the flow still gives up. In the last
  // case, a report started 0.5 s after the request arrives at 1 s and leads to success.
  static const struct {
    const char* name;
    std::vector<std::pair<double, std::string>> reports;
    std::string failure;  // empty: success
    std::vector<std::string> steps;
  } kCases[] = {
      {"10 s ahead", {{0.25, report(kRequestTime + 10.25, "starting", "From the future.")}}, kOlderCode,
       {"1 Stopping: " + kAsking}},
      {"an hour ahead", {{0.25, report(kRequestTime + 3600.25, "starting", "From the future.")}}, kOlderCode,
       {"1 Stopping: " + kAsking}},
      {"10 s ahead, then rewritten with the same start once the clock has passed it",
       {{0.25, report(kRequestTime + 10.25, "starting", "From the future.")},
        {12, report(kRequestTime + 10.25, "starting", "Still from the future.")}},
       kOlderCode,
       {"1 Stopping: " + kAsking}},
      {"1.5 s ahead",
       {{0.25, report(kRequestTime + 1.75, "starting", "Loading.")}, {1.25, report(kRequestTime + 1.75, "done", "")}},
       "",
       {"1 Stopping: " + kAsking, "2 Starting: Loading.", "3 Reconnecting: " + kWaiting,
        "3 Reconnecting: " + kReloading}},
      {"10 s ahead, then a report of this restart",
       {{0.25, report(kRequestTime + 10.25, "starting", "From the future.")},
        {1, report(kRequestTime + 0.5, "starting", "Loading.")},
        {1.5, report(kRequestTime + 0.5, "done", "")}},
       "",
       {"1 Stopping: " + kAsking, "2 Starting: Loading.", "3 Reconnecting: " + kWaiting,
        "3 Reconnecting: " + kReloading}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FlowWorld f;
    f.reports = c.reports;
    ASSERT_TRUE(f.run(FlowMode::restart));
    // Failing cases show only the asking step and two log lines, so the future report added
    // neither a step nor a line.
    EXPECT_EQ(f.steps(), c.steps);
    if (c.failure.empty()) {
      EXPECT_EQ(f.splash()["done"], true);
      EXPECT_EQ(f.log().back(), "Restarting backend: done.");
    } else {
      EXPECT_EQ(f.splash()["error"], c.failure);
      EXPECT_GT(f.virtual_seconds(), 20.0);
      EXPECT_LE(f.virtual_seconds(), 20.25);
      EXPECT_EQ(f.log(),
                (std::vector<std::string>{"Restarting backend\u2026", "Restarting backend failed: " + c.failure}));
    }
  }
}

TEST(RestartFlow, RepeatedReportsGiveOneLineAndDetailChangesAnother) {
  FlowWorld f;
  // warming is not a phase the steps know: it is logged, but the step stays at 1 with the previous
  // detail until starting moves it to 2. done logs a line and then leads to step 3.
  f.reports = {{0.25, report(kRequestTime, "stopping", "Stopping.")},
               {0.5, report(kRequestTime, "stopping", "Stopping.")},
               {0.75, report(kRequestTime, "stopping", "Stopping.")},
               {1.0, report(kRequestTime, "stopping", "Waiting for port 3010.")},
               {1.25, report(kRequestTime, "warming", "Caches.")},
               {1.5, report(kRequestTime, "starting", "")},
               {1.75, report(kRequestTime, "done", "")}};
  ASSERT_TRUE(f.run(FlowMode::restart));
  EXPECT_EQ(f.log(), (std::vector<std::string>{"Restarting backend\u2026", "restart: stopping Stopping.",
                                               "restart: stopping Waiting for port 3010.", "restart: warming Caches.",
                                               "restart: starting ", "restart: done ", "Restarting backend: done."}));
  // The unknown phase changes no step.
  EXPECT_EQ(f.steps(),
            (std::vector<std::string>{"1 Stopping: " + kAsking, "1 Stopping: Stopping.",
                                      "1 Stopping: Waiting for port 3010.", "2 Starting: ",
                                      "3 Reconnecting: " + kWaiting, "3 Reconnecting: " + kReloading}));
}

// A rebuild needs packaged set to false. The build runs before the request, the steps are numbered
// one higher with four in all, and flow_kind is 2.
TEST(RestartFlow, Rebuild) {
  FlowWorld f;
  f.w.app.shell->packaged = false;
  f.reports = {{0.5, report(kRequestTime, "starting", "Up.")}, {1.0, report(kRequestTime, "done", "")}};
  ASSERT_TRUE(f.run(FlowMode::rebuild));
  EXPECT_EQ(f.order, (std::vector<std::string>{"build", "request", "reload"}));
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"2 Stopping: " + kAsking, "3 Starting: Up.",
                                                 "4 Reconnecting: " + kWaiting, "4 Reconnecting: " + kReloading}));
  EXPECT_EQ(f.splash()["steps"], 4);
  EXPECT_EQ(f.splash()["mode"], "rebuild");
  EXPECT_EQ(f.log().front(), "Rebuilding\u2026");
  EXPECT_EQ(f.log().back(), "Rebuilding: done.");
  EXPECT_EQ(f.w.app.shell->flow_kind, 2);
}

TEST(RestartFlow, FailingBuildNeverAsksForTheRestart) {
  FlowWorld f;
  f.w.app.shell->packaged = false;
  // The build's failure text is shown and logged unchanged.
  const std::string text = "The frontend build failed (exit 1). The assistant was not restarted. Error: boom";
  f.build_result = platform::fail(text);
  ASSERT_TRUE(f.run(FlowMode::rebuild));
  EXPECT_EQ(f.requests.load(), 0);
  EXPECT_EQ(f.splash()["title"], "Rebuild didn't finish");
  EXPECT_EQ(f.splash()["error"], text);
  EXPECT_EQ(f.log().back(), "Rebuilding failed: " + text);
}

// With packaged as ShellWorld leaves it, a rebuild is refused before any window is made and
// without setting restart_running.
TEST(RestartFlow, StartRefusals) {
  FlowWorld f;
  // Rebuild outside a development checkout.
  auto refused = f.run(FlowMode::rebuild);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Rebuild is only available when running from a development checkout.");
  EXPECT_FALSE(f.w.app.shell->restart_running.load());
  EXPECT_EQ(f.count_op("create flow"), 0u);

  // A second start while the first waits on the window service.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  // The first flow's request blocks here until release, so that flow stays running while the
  // second start and the retry are tried.
  f.on_request = [&] {
    asked = true;
    released.wait();
  };
  f.note = std::string("Not now.");
  ASSERT_TRUE(start_backend_restart_with(f.w.app, FlowMode::restart, f.services()));
  while (!asked) f.w.p.run_pending_for(5ms);
  auto second = start_backend_restart_with(f.w.app, FlowMode::restart, f.services());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A restart is already running.");
  // app:retry from the flow window does nothing meanwhile.
  auto retried = f.w.on_worker(
      [&] { return run_desktop_command(f.w.app, CallingWindow{"flow", "flow"}, kCallerSplashOrFlow, "app:retry", {}); });
  // app:retry answers null and starts no flow, as the single request counted below shows.
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->is_null());
  release.set_value();
  f.wait();
  EXPECT_EQ(f.requests.load(), 1);
}

TEST(RestartFlow, RetryBringsTheFailedFlowWindowBack) {
  FlowWorld f;
  f.note = std::string("Not now.");
  ASSERT_TRUE(f.run(FlowMode::restart));
  ASSERT_TRUE(f.w.p.window_exists("flow"));
  (void)f.w.p.set_always_on_top("flow", false);
  (void)f.w.p.hide("flow");
  // "Try again" in the flow window: the same flow, in the same window.
  f.note = std::string("Still not.");
  // The second start reuses the existing flow window: one create in all, and the window is shown
  // and put on top again.
  ASSERT_TRUE(start_backend_restart_with(f.w.app, FlowMode::restart, f.services()));
  f.wait();
  EXPECT_EQ(f.count_op("create flow"), 1u);
  EXPECT_TRUE(f.w.p.window("flow")->info.visible);
  EXPECT_TRUE(f.w.p.window("flow")->info.always_on_top);
  EXPECT_EQ(f.splash()["error"], "Still not.");
}

TEST(RestartFlow, ProgressWindowThatCannotOpen) {
  FlowWorld f;
  // Window creation fails, so the flow ends before asking the service, logs one line and shows no
  // error.
  f.w.p.fail_operation("create", "no display");
  ASSERT_TRUE(f.run(FlowMode::restart));
  EXPECT_EQ(f.log(), std::vector<std::string>{"restart: The progress window could not open (no display)."});
  EXPECT_EQ(f.requests.load(), 0);
  EXPECT_TRUE(f.splash()["error"].is_null());  // no failure is shown
  EXPECT_FALSE(f.w.app.shell->restart_running.load());
}

TEST(RestartFlow, FlowWindowPlace) {
  // The flow window is 500 by 312 and is centred on the main window's outer frame, divided by the
  // scale. Over the main window, x is 100 + (1000 − 500) / 2 = 350 and y is 50 + (800 − 312) / 2 =
  // 294. Scaled twice, the frame divided by 2 is the same, so the place is the same. A smaller
  // main window gives negative values, which are kept as they are. A minimized window or an empty
  // frame gives no place.
  static const struct {
    const char* name;
    platform::Rect outer;
    double scale;
    bool minimized;
    std::optional<std::pair<double, double>> place;
  } kCases[] = {
      {"over the main window", {100, 50, 1000, 800}, 1.0, false, std::pair{350.0, 294.0}},
      {"scaled twice", {200, 100, 2000, 1600}, 2.0, false, std::pair{350.0, 294.0}},
      {"main window smaller than the flow window", {0, 0, 400, 200}, 1.0, false, std::pair{-50.0, -56.0}},
      {"minimized", {100, 50, 1000, 800}, 1.0, true, std::nullopt},
      {"not on screen yet", {0, 0, 0, 0}, 1.0, false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::WindowInfo info;
    info.outer = c.outer;
    info.scale = c.scale;
    info.minimized = c.minimized;
    auto place = flow_window_place(info);
    ASSERT_EQ(place.has_value(), c.place.has_value());
    if (place) {
      EXPECT_DOUBLE_EQ(place->x, c.place->first);
      EXPECT_DOUBLE_EQ(place->y, c.place->second);
    }
  }
  // Window info that could not be read gives no place either.
  EXPECT_FALSE(flow_window_place(platform::fail("The window main does not exist.")));

  // Built over the main window; a minimized one leaves it to the screen.
  for (bool minimized : {false, true}) {
    SCOPED_TRACE(minimized ? "minimized" : "normal");
    FlowWorld f;
    f.w.p.change_window("main", [minimized](testing::FakeWindow& m) {
      m.info.outer = {100, 50, 1000, 800};
      m.info.minimized = minimized;
    });
    f.note = std::string("No.");
    ASSERT_TRUE(f.run(FlowMode::restart));
    // With a place, the flow window is moved there; without one, it is built with centered set.
    EXPECT_EQ(f.count_op("move flow 350,294"), minimized ? 0u : 1u);
    EXPECT_EQ(f.w.p.window("flow")->settings.window.centered, minimized);
    EXPECT_TRUE(f.w.p.window("flow")->info.visible);
  }
}

// Each broken file must give no report, without blocking, reading without end, or failing on its
// size or depth.
TEST(RestartReportFile, HostileFiles) {
  TempDir tmp;
  const fs::path file = tmp.path() / "desktop-restart.json";
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
  auto clear = [&] { fs::remove_all(file); };

  clear();
  EXPECT_FALSE(read_restart_report(file)) << "missing";
  fs::create_directory(file);
  EXPECT_FALSE(read_restart_report(file)) << "a folder";
  clear();
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks while there is no writer, so a reader that opened it plainly
  // would hang this test.
  EXPECT_FALSE(read_restart_report(file)) << "a FIFO nobody writes";
  clear();
  fs::create_symlink("/dev/zero", file);
  EXPECT_FALSE(read_restart_report(file)) << "an endless device";
  clear();
  // A valid report followed by ten million spaces is still refused, so the size limit applies to
  // the file whatever its content.
  write(report(1, "done", "") + std::string(10'000'000, ' '));
  EXPECT_FALSE(read_restart_report(file)) << "10 MB";
  clear();
  write(std::string(100'000, '[') + std::string(100'000, ']'));
  EXPECT_FALSE(read_restart_report(file)) << "100,000 deep";
  clear();
  write("{\"phase\":\"done\"");
  EXPECT_FALSE(read_restart_report(file)) << "cut short";
  clear();
  write("{\"phase\":\"d\xff\"}");
  EXPECT_FALSE(read_restart_report(file)) << "not UTF-8";

  clear();
  write(R"({"started":12.5,"phase":"starting","detail":"Up."})");
  auto r = read_restart_report(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->started, 12.5);
  EXPECT_EQ(r->phase, "starting");
  EXPECT_EQ(r->detail, "Up.");
  clear();
  // Fields of the wrong type read as 0 or empty instead of refusing the whole report.
  write(R"({"started":"12","phase":3,"detail":null})");
  r = read_restart_report(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->started, 0);
  EXPECT_EQ(r->phase, "");
  EXPECT_EQ(r->detail, "");
  clear();
  // A top-level array is not refused either, and its started reads as 0.
  write("[1,2]");
  r = read_restart_report(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->started, 0);
}

}  // namespace
}  // namespace vorq
