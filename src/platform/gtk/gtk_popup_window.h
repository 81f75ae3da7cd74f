// The hidden toplevel that holds a web view the engine made for a page's
// request for a new window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vorq::platform::gtk {

// A new toplevel window, not shown, holding `view`. Destroying the window
// destroys the view and frees every widget the view made for itself. GTK
// holds the window (a toplevel) until it is destroyed.
GtkWidget* new_popup_window(WebKitWebView* view);

}  // namespace vorq::platform::gtk
