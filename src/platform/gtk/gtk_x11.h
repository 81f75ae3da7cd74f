// X11 pieces kept apart from the platform interface, whose names (Status,
// KeyPress) Xlib's macros would clobber. Event-loop thread; under a display
// that is not X11 they find nothing and do nothing.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorq::platform::gtk {

// Visible (shown or minimized) top-level windows of any program whose title
// begins with `prefix`.
std::vector<std::uint64_t> x11_windows_titled(std::string_view prefix);
// Asks the window manager to close another program's window.
void x11_ask_to_close(std::uint64_t id);
// Whether a system tray (XEmbed) manages icons on the default screen.
bool x11_has_system_tray();
// The X11 id of a realized GTK window; 0 when it has none.
std::uint64_t xid_of(GtkWidget* window);

}  // namespace vorq::platform::gtk
