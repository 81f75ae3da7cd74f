// desktop_command's arguments as a page passes them ({name, arg}), read by
// the command gate and the argument readers of the commands that take one.
// Commands with effects outside the program (opening windows of other
// programs, the network) are left out; unknown names are refused unread.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/page_commands.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "platform/json_read.h"
#include "support/shell_world.h"

namespace {

using vorq::testing::ShellWorld;

constexpr std::string_view kWithArguments[] = {"theme", "app:autostart", "app:open-link", "window:state",
                                               "splash:state"};

ShellWorld& world() {
  static ShellWorld* w = [] {
    auto* made = new ShellWorld{"main"};
    made->p.fire_page_load("main", "http://127.0.0.1:3010/assistant/");
    return made;
  }();
  return *w;
}

bool may_run(const nlohmann::json& args) {
  if (!args.is_object()) return true;
  auto name = args.find("name");
  if (name == args.end() || !name->is_string()) return true;
  const std::string& id = name->get_ref<const std::string&>();
  if (!vorq::find_command(id)) return true;
  for (std::string_view allowed : kWithArguments)
    if (id == allowed) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = vorq::platform::parse_json_limited(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args || !args->is_object() || !may_run(*args)) return 0;
  ShellWorld& w = world();
  auto address = w.p.webview_url("main");
  auto answer = vorq::authorize_desktop_command(w.app, vorq::CallingWindow{"main", "main"}, address, *args);
  // The answer goes back to the page as JSON.
  if (answer) (void)answer->dump();
  else FUZZ_CHECK(vorq::is_valid_utf8(answer.error()));
  w.p.run_pending();
  w.p.forget_records();
  return 0;
}
