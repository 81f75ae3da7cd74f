// Restart flow: placing a new window.
#include <cmath>

#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {

Status GtkPlatform::move_window(std::string_view label, double x, double y) {
  // GTK positions are logical pixels already; before the window is mapped
  // this sets where the window manager first places it.
  return with(label, [x, y](NativeWindow& w) {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

}  // namespace vorq::platform::gtk
