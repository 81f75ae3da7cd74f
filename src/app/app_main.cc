#include "app/app_main.h"

#include <cstdio>
#include <cstdlib>

#include "app/session_end.h"
#include "app/setup.h"
#include "commands/dispatcher.h"
#include "commands/page_commands.h"
#include "core/app.h"
#include "core/page_recovery.h"
#include "core/shortcuts.h"
#include "core/tasks.h"
#include "features/boot/boot.h"
#include "platform/child_process.h"
#include "platform/threads.h"

namespace vorq {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

AppContext build_context_on_large_stack() {
  AppContext context;
  platform::run_on_thread_with_stack("the thread that builds the application context", kContextStack,
                                     "unable to create thread with 8MiB stack",
                                     [&context] { context = generate_app_context(embedded_assets()); });
  return context;
}

void app_main(std::vector<std::string> args, std::unique_ptr<platform::Platform> platform,
              const BuildProfile& profile) {
  // Lives for the whole process: hooks, threads and commands hold references.
  static AppContext context = build_context_on_large_stack();
  apply_build_profile(profile, context);
  auto* app = new App{*platform, args, nullptr, nullptr, nullptr};
  // The page calls that arrive in one turn of the event loop go to the
  // workers with one wake-up at its end, not one each: in a burst, waking a
  // worker per call cost the loop thread as much as the call itself.
  hand_over_per_turn(
      command_pool(), [&p = *platform] { return p.on_loop_thread(); },
      [&p = *platform](std::function<void()> wake) { p.post(std::move(wake)); });

  platform::Hooks hooks;
  hooks.second_instance = [app](const platform::SecondStart& s) { on_second_instance(*app, s); };
  hooks.setup = [app] { setup_app(*app); };
  hooks.page_load = [app](const platform::PageLoad& load) { on_page_load_finished(*app, load); };
  hooks.page_process_ended = [app](const platform::PageProcessEnded& ended) { on_page_process_ended(*app, ended); };
  // Page commands
  hooks.page_command = [app](const platform::PageCommand& call, platform::Reply reply) {
    return invoke_page_command(*app, call, std::move(reply));
  };
  // Keyboard shortcuts of the main window: run as its page would, on a task.
  hooks.key_press = [app](const platform::KeyPress& press) {
    if (press.window != "main") return false;
    ShortcutAction action = accelerator_action(press);
    if (action.command) {
      std::string id(*action.command);
      // A shortcut the busy pool cannot take is dropped, like a key press
      // the program did not see.
      (void)queue_command_task([app, id] { accelerator_command_task(*app, id); });
    }
    return action.handled;
  };

  hooks.quit_signal = [app](int signal) { end_on_signal(*app, signal); };

  if (auto built = platform->build(context, std::move(hooks)); !built) {
    fatal("VorqAgent desktop window failed: " + built.error());
  }
  int code = platform->run();
  // A front-end build still running (one that hangs, say) ends with the
  // program rather than outliving it.
  platform::end_program_groups();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vorq
