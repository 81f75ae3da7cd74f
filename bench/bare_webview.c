/* The reference for the shell's figures: the least a WebKitGTK program does
 * to show one page in one window, with a script message handler that answers
 * the page ("bench"), as a page command's round trip would.
 *
 *   bare_webview URL [WIDTHxHEIGHT]
 *
 * The window is 1280 x 840 unless a size is given (the shell's splash page is
 * shown at the splash window's size, to compare its first frame with the
 * splash's).
 *
 * The message "second URL" opens a second web view on URL over the first one,
 * at the place the bench gives the shell's in-app browser, in a web context of
 * its own (as that browser has a profile of its own); it answers at once and
 * the page in it reports its own load event.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GtkWidget *overlay;

static void open_second(const char *url) {
  WebKitWebContext *context = webkit_web_context_new_ephemeral();
  GtkWidget *view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  gtk_widget_set_halign(view, GTK_ALIGN_START);
  gtk_widget_set_valign(view, GTK_ALIGN_START);
  gtk_widget_set_margin_start(view, 340);
  gtk_widget_set_margin_top(view, 60);
  gtk_widget_set_size_request(view, 900, 700);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show(view);
}

static gboolean on_message(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  if (jsc_value_is_string(value)) {
    char *text = jsc_value_to_string(value);
    if (g_str_has_prefix(text, "second ")) open_second(text + strlen("second "));
    g_free(text);
  }
  JSCContext *context = jsc_value_get_context(value);
  JSCValue *answer = jsc_value_new_string(context, "bare");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int main(int argc, char **argv) {
  int width = 1280, height = 840;
  if ((argc != 2 && argc != 3) || (argc == 3 && sscanf(argv[2], "%dx%d", &width, &height) != 2)) {
    g_printerr("usage: bare_webview URL [WIDTHxHEIGHT]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  overlay = gtk_overlay_new();
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
