// Removing what killed installs left beside the program's folder.
#pragma once

namespace vorq {

// Starts a thread that removes the hidden staging and old folders that
// installs killed part-way left beside the folder the program runs from
// (platform::remove_leftover_installs); each may be as large as a release.
// Nothing of it runs on the calling thread; when no thread can be started,
// the next start or install tries again. Any thread.
void start_removing_install_leftovers();

}  // namespace vorq
