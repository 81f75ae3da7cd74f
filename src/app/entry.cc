#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/build_profile.h"
#include "platform/gtk/gtk_platform.h"

int main(int argc, char** argv) {
  // The hot key, click-through and window placement are X11 features; under
  // Wayland the program runs through XWayland.
  setenv("GDK_BACKEND", "x11", 0);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The helper's environment is the shell's choice (its own DevTools port).
  if (vorq::platform::gtk::is_in_app_browser_helper(args)) return vorq::platform::gtk::run_in_app_browser_helper();
  const vorq::BuildProfile& profile = vorq::build_profile();
  vorq::keep_inspector_off(profile);
  if (profile.program_name) vorq::platform::gtk::set_program_name(std::string(*profile.program_name));
  vorq::app_main(args, vorq::platform::make_gtk_platform(args), profile);
}
