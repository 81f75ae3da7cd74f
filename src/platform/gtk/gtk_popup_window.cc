#include "platform/gtk/gtk_popup_window.h"

#include <vector>

namespace vorq::platform::gtk {
namespace {

// The engine gives each web view a text view of its own, parented to the
// view, through which it reads the key bindings. On GTK 3 the view drops its
// reference when it is destroyed but never unparents the text view, so the
// text view, its buffer and their signal handlers (about 20 KB) outlive every
// view. A page asking for window after window would grow the process by that
// much for each request. Taking the view's internal children back while the
// view still lists them (its own destroy comes too late: it has forgotten
// the text view by then) lets them go with it.
void release_internal_children(GtkWidget*, gpointer view) {
  std::vector<GtkWidget*> internal;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer out) {
        if (GTK_IS_TEXT_VIEW(child)) static_cast<std::vector<GtkWidget*>*>(out)->push_back(child);
      },
      &internal);
  for (GtkWidget* child : internal) gtk_container_remove(GTK_CONTAINER(view), child);
}

}  // namespace

GtkWidget* new_popup_window(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Handlers run before the window's own destroy takes its child down.
  g_signal_connect_object(window, "destroy", G_CALLBACK(release_internal_children), view, GConnectFlags(0));
  return window;
}

}  // namespace vorq::platform::gtk
