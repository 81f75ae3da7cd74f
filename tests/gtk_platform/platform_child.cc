/*
 * Sets up the real GTK platform for tests that run in a child process. The fixture's SetUp skips
 * the case when there is no X display, and otherwise points HOME and the XDG folders at new
 * owner-only folders under home_. make_platform_in_child builds the platform from one static
 * context and then makes a window for each label. If either step fails, the child exits with code
 * 3.
 */
#include "gtk_platform/platform_child.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app_context.h"
#include "platform/gtk/gtk_platform.h"

namespace vorq::platform {

void GtkPlatformTest::SetUp() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display to build the platform on";
  // Never the user's own folders.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    // Each variable gets its own folder, named after it, under the test's folder. The owner-only
    // mode matters because the XDG runtime folder has to be private to its user.
    std::filesystem::path dir = home_.path() / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
}

std::unique_ptr<Platform> make_platform_in_child(const std::vector<std::string>& labels, bool visible) {
  // The platform keeps a pointer to its context for as long as it lives.
  static AppContext context = generate_app_context(embedded_assets());
  // The static context outlives each call, so the list is cleared every time. With the list empty,
  // build makes no windows of its own, and the only windows are the ones named in labels.
  context.config.windows.clear();
  auto platform = make_gtk_platform({});
  if (auto ok = platform->build(context, {}); !ok) {
    std::fprintf(stderr, "build failed: %s\n", ok.error().c_str());
    _exit(3);
  }
  for (const std::string& label : labels) {
    WindowSettings settings;
    settings.window.label = label;
    settings.window.visible = visible;
    if (auto ok = platform->create_window(settings); !ok) {
      std::fprintf(stderr, "window failed: %s\n", ok.error().c_str());
      _exit(3);
    }
  }
  return platform;
}

}  // namespace vorq::platform
