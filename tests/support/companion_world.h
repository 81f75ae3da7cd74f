// The world of the companion window's tests: a ShellWorld in local mode with
// the main window, one primary 1920x1080 monitor and a project folder of its
// own, where the companion keeps its state file.
#pragma once

#include <filesystem>
#include <string>

#include "core/app.h"
#include "platform/platform.h"
#include "support/read_file.h"
#include "support/shell_world.h"
#include "support/temp_dir.h"

namespace vorq::testing {

inline const platform::Monitor kMain{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true};

struct CompanionWorld {
  TempDir tmp;
  ShellWorld w{"main"};
  CompanionWorld() {
    hosted_mode = false;
    w.app.shell->project_dir = tmp.path();
    w.p.set_monitors({kMain});
  }
  // The mode is process-wide; a test that switched it leaves it as it found it.
  ~CompanionWorld() { hosted_mode = false; }
  std::filesystem::path file() const { return tmp.path() / "logs" / "desktop-companion.json"; }
  std::string read_file() const { return testing::read_file(file()); }
};

}  // namespace vorq::testing
