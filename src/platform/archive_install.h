// Installing a release archive (a gzip-compressed tar holding one top
// folder) over the folder the program runs from.
//
// The archive comes from the network: although its signature was checked
// before it gets here, unpacking still refuses every entry that could write
// outside the staging folder (an absolute path, a ".." part, a link whose
// target leaves the tree or passes through another link of the archive, a
// hard link) and every kind of entry a release never holds (devices, pipes,
// sockets). Permissions are kept without set-id bits; owners are not
// restored. A disk that fails (full, read-only) is named by the system's
// reason. Blocking; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/platform.h"

namespace vorq::platform {

// Unpacks `archive` into `dest`, which must not exist yet; the archive's top
// folder becomes `dest`. On failure `dest` is removed again and the text says
// which entry was refused or why the archive could not be read.
Status unpack_release(std::string_view archive, const std::filesystem::path& dest);

// Replaces `install_dir` with the tree of the archive, which must hold a
// regular file named `program`. The tree is unpacked beside `install_dir`
// into a hidden staging folder named with this process's id, then exchanged
// with `install_dir` in one step, so that a kill at any moment leaves
// `install_dir` whole (old or new). Where the file system cannot exchange two
// folders, the old tree is renamed away and the new one in, and a kill
// between those two renames leaves no `install_dir`. A failure at any step
// leaves `install_dir` as it was. The old tree is removed once the swap is
// done (a failed removal is not a failure of the install); leftovers of
// installs that were killed are removed before unpacking.
Status install_release(std::string_view archive, const std::filesystem::path& install_dir,
                       const std::string& program);

// Removes the hidden staging and old folders that installs over
// `install_dir` left beside it when their process was killed. Folders of a
// process that still runs, this one included, are kept. Blocking, for as
// long as the removal takes; any thread.
void remove_leftover_installs(const std::filesystem::path& install_dir);

}  // namespace vorq::platform
