// Start-up: the set-up hook, the second-start handling and their helpers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app.h"
#include "features/boot/boot.h"
#include "platform/platform.h"

namespace vorq {

// The shell's own source project inside a development checkout of the
// assistant: <code>/desktop/<kShellProjectFolder>/CMakeLists.txt.
inline constexpr const char* kShellProjectFolder = "vorqagent-shell";

// False exactly in a development checkout: frontend-v2/package.json and the
// shell's build manifest both exist as files.
bool is_packaged(const std::filesystem::path& code_dir);

// The boot as the features carry it out: the folders, the main window and
// the update check.
BootServices default_boot_services();

// Gives each feature what it asks of its siblings (App::links).
void link_features(App& app);

// The set-up hook, once on the event-loop thread. Always succeeds.
void setup_app(App& app);

// A later start of the program, on the event-loop thread.
void on_second_instance(App& app, const platform::SecondStart& start);

}  // namespace vorq
