#include "features/log_viewer/log_viewer.h"

#include <chrono>
#include <system_error>

#include "core/app.h"
#include "core/text.h"
#include "platform/loop_call.h"

namespace vorq {

platform::Status open_logs_window(App& app) {
  platform::Platform& p = app.platform;
  auto opened = platform::call_on_loop(
      p,
      [&p]() -> platform::Status {
        if (p.window_exists("logs")) {
          (void)p.unminimize("logs");
          (void)p.show("logs");
          (void)p.focus("logs");
          return {};
        }
        platform::WindowSettings s;
        WindowConfig& w = s.window;
        w.label = "logs";
        w.url = "logs.html";
        w.title = "VorqAgent logs";
        w.width = 900;
        w.height = 600;
        w.min_width = 560;
        w.min_height = 320;
        w.decorations = false;  // the page draws its own title bar
        w.shadow = true;
        w.centered = true;
        w.background = Rgba{14, 15, 17, 255};
        w.inspector = false;
        // The list changes on every poll while a log grows; on a desktop
        // without a GPU the compositor's software GL cost most of a core.
        s.composited = false;
        if (auto made = p.create_window(s); !made) return made;
        (void)p.focus("logs");
        return {};
      },
      // Creating a window can take a moment on a busy desktop; the caller is a
      // command task, not the event loop, so waiting longer blocks nothing.
      std::chrono::seconds(30));
  platform::Status result = opened ? *opened : platform::fail(opened.error());
  if (!result) return platform::fail("The logs window could not open (" + result.error() + ").");
  return {};
}

platform::Status open_log_file(platform::Platform& platform, const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  const std::string shown = to_valid_utf8(path.string());
  if (ec || !std::filesystem::exists(path, ec)) return platform::fail(shown + " does not exist yet.");
  if (!platform.open_with_default_app(path.string())) return platform::fail("Could not open " + shown + ".");
  return {};
}

}  // namespace vorq
