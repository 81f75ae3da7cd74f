/*
 * Puts a web view made for a page's new-window request into an unshown toplevel window.
 */
#include "platform/gtk/gtk_popup_window.h"

#include "platform/gtk/gtk_view_internals.h"

namespace vorq::platform::gtk {

GtkWidget* new_popup_window(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Ties the view's own widgets to the window, so destroying the window frees them too.
  free_view_internals_with(window, view);
  return window;
}

}  // namespace vorq::platform::gtk
