// Developer commands and the routes to the parts that own a command.
#include "commands/commands.h"
#include "core/local_service.h"
#include "core/log_feed.h"
#include "core/tasks.h"
#include "features/companion/companion_requests.h"
#include "features/developer/developer_tools.h"
#include "features/developer/owner_check.h"
#include "features/log_viewer/log_viewer.h"
#include "features/restart/restart_flow.h"
#include "features/web/in_app_browser.h"

namespace vorq {
namespace {

// A platform status as a command answer: null on success, its text on failure.
platform::Result<json> answer(const platform::Status& s) {
  if (!s) return platform::fail(s.error());
  return json(nullptr);
}

// dev:data-folder and dev:run-jobs: the session cookie of the main window,
// then one request to the local service on a blocking task.
template <class Post>
platform::Result<json> service_command(const CommandCall& c, Post post) {
  // The main window must exist before its cookie is read. A task the blocking pool refuses answers
  // kRefusal; the post's failure text passes through, and its success text comes back as message.
  auto main = main_window_or_error(c.app);
  if (!main) return platform::fail(main.error());
  auto cookie = session_cookie_header(c.app.platform, "main");
  if (!cookie) return platform::fail(cookie.error());
  auto done = run_blocking([cookie = *cookie, post] { return post(cookie); });
  if (!done) return platform::fail(std::string(kRefusal));
  if (!*done) return platform::fail(done->error());
  return json{{"message", **done}};
}

}  // namespace

platform::Result<json> developer_command(const CommandCall& c) {
  auto& p = c.app.platform;
  if (c.id == "dev:logs") {
    // Called from the splash or flow window, each of those that exists loses always-on-top first,
    // so neither stays above the log window; failures there are ignored.
    if (c.kind == kCallerSplashOrFlow) {
      for (const char* label : {"splash", "flow"}) {
        (void)platform::call_on_loop(
            p, [&p, label] { return p.window_exists(label) ? p.set_always_on_top(label, false) : platform::Status{}; },
            kWindowLimit);
      }
    }
    return answer(open_logs_window(c.app));
  }
  if (c.id == "dev:open-log-file")
    return answer(open_log_file(p, shell_state(c.app).project_dir / "logs" / "launcher-backend.log"));
  if (c.id == "dev:data-folder")
    return service_command(c, [](const std::string& cookie) { return post_desktop_action(cookie, "open-data-folder"); });
  if (c.id == "dev:run-jobs")
    return service_command(c, [](const std::string& cookie) { return post_background_jobs(cookie); });
  if (c.id == "dev:devtools") {
    auto main = main_window_or_error(c.app);
    if (!main) return platform::fail(main.error());
    return answer(toggle_developer_tools(p, *main));
  }
  if (c.id == "dev:restart-backend") return answer(start_backend_restart(c.app, FlowMode::restart));
  if (c.id == "dev:rebuild") return answer(start_backend_restart(c.app, FlowMode::rebuild));
  // Ids without a branch here answer null.
  return json(nullptr);
}

platform::Result<json> web_route(const CommandCall& c) {
  // The id is copied out of its view and the argument copied, so the task owns both.
  auto done = run_blocking([&app = c.app, id = std::string(c.id), arg = c.arg] { return run_web_command(app, id, arg); });
  if (!done) return platform::fail(std::string(kRefusal));
  return *done;
}

platform::Result<json> companion_route(const CommandCall& c) {
  return companion_request(c.app, c.caller.window, c.id, c.arg);
}

platform::Result<json> logs_tail_route(const CommandCall& c) {
  // The project folder and argument are copied into the task; its answer is returned as it is, and
  // the call fails only when the pool refuses the task, with kRefusal.
  std::filesystem::path project = shell_state(c.app).project_dir;
  json arg = c.arg;
  auto tail = run_blocking([project, arg] { return tail_logs_task(project, arg); });
  if (!tail) return platform::fail(std::string(kRefusal));
  return *tail;
}

}  // namespace vorq
