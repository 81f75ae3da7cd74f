// The widgets a web view makes for itself, which on GTK 3 would outlive it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vorq::platform::gtk {

// Destroying `window`, which holds `view` (directly or deeper down), frees
// every widget the view made for itself along with the view. Call once the
// view is in the window, on the event-loop thread.
void free_view_internals_with(GtkWidget* window, WebKitWebView* view);

}  // namespace vorq::platform::gtk
