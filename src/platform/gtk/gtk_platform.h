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

namespace gtk {
// True when the program was started as the in-app browser's helper process.
bool is_in_app_browser_helper(const std::vector<std::string>& args);
// The helper process's life: its exit code. The shell starts it; nobody else.
int run_in_app_browser_helper();
// The name GLib knows the program by, which names its web data folders, in
// place of its file's name; before make_gtk_platform.
void set_program_name(const std::string& name);
}  // namespace gtk

}  // namespace vorq::platform
