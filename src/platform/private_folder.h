// Folders that only this user may enter: the instance socket's folder, and the
// folders where the web views keep cookies, storage and caches. Plain POSIX,
// so the rules can be tested without a display.
#pragma once

#include <filesystem>

#include "platform/platform.h"

namespace vorq::platform {

// For a folder in a place other users can write to (a shared temporary
// folder): a missing folder is created with mode 0700. An existing one is
// used only when it is a real folder, not a link, owned by this user and
// closed to group and others; it is never changed. The failure names the
// path and what is wrong with it.
Status claim_private_folder(const std::filesystem::path& dir);

// For a folder under this user's own data or cache folder: a missing folder
// (and any missing parent) is created with mode 0700; an existing one of this
// user loses its group and other access. Fails, naming the path, for a path
// that is not a folder, a folder of another user, or one whose access cannot
// be narrowed.
Status make_private_folder(const std::filesystem::path& dir);

}  // namespace vorq::platform
