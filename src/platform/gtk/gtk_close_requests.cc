#include "platform/gtk/gtk_close_requests.h"

#include <vector>

#include "platform/gtk/g_ptr.h"

namespace vorq::platform::gtk {
namespace {

// Set on a window while its close request waits for the loop.
constexpr const char* kPendingKey = "vorq-close-pending";

gboolean send_close_request(gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  g_object_set_data(G_OBJECT(window), kPendingKey, nullptr);
  // A window destroyed since the request has no GDK window left.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return G_SOURCE_REMOVE;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gdk));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
  return G_SOURCE_REMOVE;
}

}  // namespace

void request_window_close(GtkWindow* window) {
  // GTK's own gtk_window_close keeps one source per window without a
  // reference: a second call before the first ran forgets the first, which
  // then runs on a window the second's delete has freed.
  if (!gtk_widget_get_realized(GTK_WIDGET(window))) return;
  if (g_object_get_data(G_OBJECT(window), kPendingKey)) return;
  g_object_set_data(G_OBJECT(window), kPendingKey, GINT_TO_POINTER(1));
  g_idle_add_full(G_PRIORITY_DEFAULT, &send_close_request, g_object_ref(window), g_object_unref);
}

void cancel_open_dialogs() {
  std::vector<GPtr<GtkWidget>> dialogs;
  g_autoptr(GList) tops = gtk_window_list_toplevels();
  for (GList* i = tops; i; i = i->next) {
    if (GTK_IS_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)))
      dialogs.push_back(GPtr<GtkWidget>::ref(GTK_WIDGET(i->data)));
  }
  // Each loop ends once control is back in it, so the order does not
  // matter; hiding drops the dialog's grab at once.
  for (const auto& dialog : dialogs) {
    gtk_dialog_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_CANCEL);
    gtk_widget_hide(dialog.get());
  }
}

}  // namespace vorq::platform::gtk
