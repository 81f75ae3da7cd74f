// The start-up entry that launches the program, hidden, when the user's
// session starts.
#include "platform/autostart.h"
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {

Status GtkPlatform::set_autostart(bool enabled) {
  auto entry = autostart_entry_path(context_->config.identifier);
  if (!enabled) return remove_autostart_entry(entry);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The start-up entry could not be written (" + ec.message() + ").");
  return write_autostart_entry(entry, context_->config.product_name, exe, {"--hidden"});
}

Result<bool> GtkPlatform::autostart_enabled() const {
  return autostart_entry_exists(autostart_entry_path(context_->config.identifier));
}

}  // namespace vorq::platform::gtk
