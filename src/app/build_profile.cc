/*
 * Lays the build profile over the generated context and the environment. apply_build_profile
 * replaces only those updater settings the profile sets. keep_inspector_off reads the profile's
 * variable before clearing both inspector variables, so even a profile naming one of them keeps
 * its value.
 */
#include "app/build_profile.h"

#include <cstdlib>
#include <string>

namespace vorq {

void apply_build_profile(const BuildProfile& profile, AppContext& context) {
  UpdaterConfig& updater = context.config.updater;
  if (profile.updater_pubkey) updater.pubkey = std::string(*profile.updater_pubkey);
  if (profile.boot_download_deadline) updater.boot_download_deadline = *profile.boot_download_deadline;
  if (profile.command_download_deadline) updater.command_download_deadline = *profile.command_download_deadline;
}

void keep_inspector_off(const BuildProfile& profile) {
  std::optional<std::string> address;
  if (profile.inspector_variable) {
    if (const char* value = std::getenv(std::string(*profile.inspector_variable).c_str())) address = value;
  }
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  // An unset or empty value leaves the inspector off.
  if (address && !address->empty()) ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", address->c_str(), 1);
}

}  // namespace vorq
