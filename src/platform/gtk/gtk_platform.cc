#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform {

std::unique_ptr<Platform> make_gtk_platform(std::vector<std::string> args) {
  return std::make_unique<gtk::GtkPlatform>(std::move(args));
}

}  // namespace vorq::platform
