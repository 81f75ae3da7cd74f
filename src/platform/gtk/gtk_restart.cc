// Restarting as a newly installed program.
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_process.h"
#include "platform/gtk/gtk_platform_impl.h"

extern char** environ;

namespace vorq::platform::gtk {

Status GtkPlatform::restart(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0)
    return fail("The program " + program + " cannot be started (" + std::strerror(errno) + ").");

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  // While this process listens, the new one would hand its start to it and
  // end at once.
  instance_.reset();
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned == 0) {
    end_program_groups();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (auto socket = single_instance_socket_path(context_->config.identifier)) {
    auto server = SingleInstanceServer::listen(*socket, [this](SecondStart s) {
      post([this, s = std::move(s)] {
        if (hooks_.second_instance) hooks_.second_instance(s);
      });
    });
    if (server) instance_ = std::move(*server);
  }
  return fail("The program " + program + " could not be started (" + std::strerror(spawned) + ").");
}

}  // namespace vorq::platform::gtk
