/*
 * Answers the update command. When hosted_mode is off, it reports no update and `managed` without
 * asking the feed. Otherwise it builds the updater with kCommandLimit and the command download
 * deadline, then checks the feed. The mode "install" downloads, installs and restarts into the
 * installed program; any other mode only describes the offer.
 */
#include "features/updates/update_command.h"

#include "platform/url.h"

namespace vorq {
namespace {

constexpr std::chrono::seconds kCommandLimit{20};

std::string unreachable_text(const UpdaterConfig& config) {
  std::string host;
  // The host comes from the first endpoint. With no endpoints, or an unparsable URL, the text
  // names an empty host.
  if (!config.endpoints.empty()) {
    if (auto url = platform::parse_url(config.endpoints.front())) host = url->host;
  }
  return "Couldn't reach " + host + ". Check your connection.";
}

}  // namespace

platform::Result<json> run_update_command_with(App& app, const json& mode, const platform::UpdaterService& service) {
  // Only the JSON string "install" installs; any other value, including a non-string, only checks.
  const bool install = mode.is_string() && mode.get_ref<const std::string&>() == "install";
  const AppContext& context = app.platform.context();
  const std::string current = context.package.version.text();
  if (!hosted_mode.load()) return json{{"available", false}, {"current", current}, {"managed", true}};

  auto updater = service.build(context.config.updater, context.package.version, kCommandLimit);
  if (!updater) return platform::fail(updater.error());
  updater->download_deadline = context.config.updater.command_download_deadline;
  auto offer = service.check(*updater);
  // Any check failure becomes the unreachable text, and the check's own error is dropped.
  if (!offer) return platform::fail(unreachable_text(context.config.updater));
  if (!*offer) return json{{"available", false}, {"current", current}};
  const platform::UpdateOffer& o = **offer;
  if (!install) {
    return json{{"available", true},
                {"current", current},
                {"notes", o.notes ? json(*o.notes) : json(nullptr)},
                {"version", o.version}};
  }
  auto bytes = service.download(*updater, o);
  if (!bytes) return platform::fail(bytes.error());
  // The download's bytes are passed to install.
  if (auto installed = service.install(*updater, o, *bytes); !installed) return platform::fail(installed.error());
  if (auto restarted = app.platform.restart(platform::installed_program(*updater).string()); !restarted)
    return platform::fail(restarted.error());
  return json(nullptr);
}

platform::Result<json> run_update_command(App& app, const json& mode) {
  return run_update_command_with(app, mode, platform::UpdaterService{});
}

}  // namespace vorq
