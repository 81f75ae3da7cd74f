// Asking windows and dialogs to close: a window's close request as its close
// button makes it, and the answer every open dialog gets when the program
// ends.
#pragma once

#include <gtk/gtk.h>

namespace vorq::platform::gtk {

// Asks `window` to close on a later turn of the loop, as its close button
// would: its delete-event handlers decide. Requests made while one is
// pending are the same request. The pending request holds the window, so a
// window destroyed meanwhile is never touched after it is freed; a window not
// realized (never shown) ignores the request, as GTK's own close does.
void request_window_close(GtkWindow* window);

// Answers every open dialog as cancelled and takes it off the screen. Each
// runs a loop of its own inside the main one, which no quit of the main loop
// ends, and its modal grab keeps close requests from the other windows.
void cancel_open_dialogs();

}  // namespace vorq::platform::gtk
