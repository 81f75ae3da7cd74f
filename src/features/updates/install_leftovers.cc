#include "features/updates/install_leftovers.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/archive_install.h"

namespace vorq {

void start_removing_install_leftovers() {
  try {
    std::thread([] {
      std::error_code ec;
      const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec && !program.empty()) platform::remove_leftover_installs(program.parent_path());
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace vorq
