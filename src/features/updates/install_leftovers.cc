#include "features/updates/install_leftovers.h"

#include <filesystem>
#include <system_error>

#include "platform/archive_install.h"
#include "platform/threads.h"

namespace vorq {

void start_removing_install_leftovers() {
  // Without a thread now, the next start or install tries again.
  (void)platform::try_start_thread("the removal of install leftovers", [] {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !program.empty()) platform::remove_leftover_installs(program.parent_path());
  });
}

}  // namespace vorq
