#include "features/updates/boot_update_check.h"

#include "core/splash_state.h"

namespace vorq {

namespace {
constexpr std::chrono::seconds kBootLimit{8};
}  // namespace

BootUpdateResult boot_update_check_with(App& app, const platform::UpdaterService& service) {
  using Kind = BootUpdateResult::Kind;
  const AppContext& context = app.platform.context();
  auto updater = service.build(context.config.updater, context.package.version, kBootLimit);
  if (!updater) return {Kind::failed, updater.error()};
  // The splash waits on the download: past this the boot goes on as after
  // any failed check.
  updater->download_deadline = context.config.updater.boot_download_deadline;
  auto offer = service.check(*updater);
  if (!offer) return {Kind::failed, offer.error()};
  if (!*offer) return {Kind::no_update, {}};
  apply_boot_progress(app, json{{"detail", "Downloading the new version."},
                                {"event", "status"},
                                {"phase", "connecting"},
                                {"progress", 0.3},
                                {"title", "Updating Vorq to " + (*offer)->version}});
  if (auto installed = service.download_and_install(*updater, **offer); !installed) {
    return {Kind::failed, installed.error()};
  }
  // The new version comes back in this one's place, as an installer would
  // start it; this ends the process with exit code 0. Should it fail to
  // start, the boot still ends: the next start runs the new version.
  (void)app.platform.restart(platform::installed_program(*updater).string());
  return {Kind::installed, {}};
}

BootUpdateResult boot_update_check(App& app) { return boot_update_check_with(app, platform::UpdaterService{}); }

}  // namespace vorq
