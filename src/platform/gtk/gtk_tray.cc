// The tray icon: a StatusNotifierItem where the desktop has a host for one,
// else an icon in the X11 system tray.
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {

struct GtkPlatform::Tray {};

Status GtkPlatform::create_tray(TraySpec) { return fail("no tray is available"); }

}  // namespace vorq::platform::gtk
