#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {

Status GtkPlatform::open_with_default_app(const std::string& path) {
  // GFile resolves a relative path against the current folder.
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autofree gchar* uri = g_file_get_uri(file);
  // No launch context: GIO then needs nothing from the display, so this works
  // from any thread.
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return fail(error ? error->message : "no application opens this file");
  return {};
}

}  // namespace vorq::platform::gtk
