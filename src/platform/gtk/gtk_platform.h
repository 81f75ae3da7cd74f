// The platform the program runs on: GTK 3, WebKitGTK 4.1 and X11.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vorq::platform {

// Nothing touches the display until build(). `args` are the program's
// arguments after its path (handed to a running instance on a second start).
std::unique_ptr<Platform> make_gtk_platform(std::vector<std::string> args);

}  // namespace vorq::platform
