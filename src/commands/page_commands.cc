#include "commands/page_commands.h"

#include "core/local_service.h"
#include "core/tasks.h"
#include "features/boot/boot.h"
#include "features/developer/developer_tools.h"
#include "features/main_window/main_window.h"

namespace vorq {
namespace {

// A command the pool cannot take is answered at once, so the page's promise
// never waits on work that will not run.
void run_command_task(const platform::Reply& reply, std::function<void()> task) {
  if (!queue_command_task(std::move(task))) reply(platform::fail(std::string(kCommandsBusy)));
}

}  // namespace

std::optional<std::uint8_t> caller_kind(std::string_view label, const platform::Url& url, bool hosted) {
  if (label == "main") {
    if (is_local_service_main(label, url)) return kCallerMain;
    if (hosted && is_hosted_assistant_url(url)) return kCallerMain;
    return std::nullopt;
  }
  if (label == "splash" || label == "flow") {
    if (platform::is_app_page(url)) return kCallerSplashOrFlow;
    return std::nullopt;
  }
  if (label == "logs") {
    if (platform::is_app_page(url)) return kCallerLogs;
    return std::nullopt;
  }
  if (label == "companion") {
    if (is_local_service_address(url) && url.path.starts_with("/companion")) return kCallerCompanion;
    return std::nullopt;
  }
  return std::nullopt;
}

platform::Result<json> authorize_desktop_command(App& app, const CallingWindow& caller,
                                                 const platform::Result<std::string>& address, const json& args) {
  auto name = args.find("name");
  if (name == args.end() || !name->is_string())
    return platform::fail("invalid args `name` for command `desktop_command`: expected a string");
  auto found = args.find("arg");
  json arg = found == args.end() ? json(nullptr) : *found;

  if (!address) return platform::fail(std::string(kRefusal));
  auto url = platform::parse_url(*address);
  if (!url) return platform::fail(std::string(kRefusal));
  auto kind = caller_kind(caller.webview, *url, hosted_mode.load());
  if (!kind) return platform::fail(std::string(kRefusal));
  return run_desktop_command(app, caller, *kind, name->get<std::string>(), arg);
}

bool invoke_page_command(App& app, const platform::PageCommand& call, platform::Reply reply) {
  CallingWindow caller{call.caller.window, call.caller.webview};
  if (call.name == "desktop_command") {
    // Read here, on the event-loop thread where the call arrives: the address
    // the calling web view shows now, not the one it was created on, without
    // a worker that waits for this thread just to ask.
    auto address = app.platform.webview_url(caller.webview);
    run_command_task(reply, [&app, caller, address = std::move(address), args = call.args, reply] {
      reply(authorize_desktop_command(app, caller, address, args));
    });
    return true;
  }
  if (call.name == "developer_tools") {
    run_command_task(reply,
                     [&app, window = caller.window, reply] { reply(run_developer_tools(app.platform, window)); });
    return true;
  }
  if (call.name == "developer_tools_reset") {
    run_command_task(reply,
                     [&app, window = caller.window, reply] { reply(run_developer_tools_reset(app.platform, window)); });
    return true;
  }
  if (call.name == "retry_boot") {
    run_boot_thread(app);
    reply(json(nullptr));
    return true;
  }
  return false;
}

}  // namespace vorq
