// The log viewer's window and opening the backend log with the desktop. The
// lines the viewer shows come from the log feed (core/log_feed.h).
#pragma once

#include <filesystem>

#include "platform/platform.h"

namespace vorq {

struct App;

// Brings the log viewer window forward, or creates it. Any thread: the window
// work runs on the event-loop thread. Fails with "The logs window could not
// open ({error})."
platform::Status open_logs_window(App& app);

// Opens `path` with the desktop's default application for it. Fails with
// "{path} does not exist yet." or "Could not open {path}.". Any thread.
platform::Status open_log_file(platform::Platform& platform, const std::filesystem::path& path);

}  // namespace vorq
