#include "platform/gtk/gtk_view_internals.h"

#include <vector>

namespace vorq::platform::gtk {
namespace {

// The engine gives each web view a text view of its own, parented to the
// view, through which it reads the key bindings. On GTK 3 the view drops its
// reference when it is destroyed but never unparents the text view, so the
// text view, its buffer and their signal handlers (12 to 20 KB) outlive every
// view: each window opened and closed, or each page's request for a new
// window, would grow the process by that much. Taking the view's internal
// children back while the view still lists them (its own destroy comes too
// late: it has forgotten the text view by then) lets them go with it.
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

void free_view_internals_with(GtkWidget* window, WebKitWebView* view) {
  // Handlers run before the window's own destroy takes its children down.
  g_signal_connect_object(window, "destroy", G_CALLBACK(release_internal_children), view, GConnectFlags(0));
}

}  // namespace vorq::platform::gtk
