#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {

Status GtkPlatform::open_with_default_app(const std::string& path) {
  // GFile resolves a relative path against the current folder.
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  // No launch context: GIO then needs nothing from the display, so this works
  // from any thread.
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) {
    std::string text = error ? error->message : "no application opens this file";
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

}  // namespace vorq::platform::gtk
