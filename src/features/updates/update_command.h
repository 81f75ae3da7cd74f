// The page's update command: whether a newer version is offered and, with
// the mode "install", installing it and restarting the program.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/updater.h"
#include "core/app.h"

namespace vorq {

// `mode` is the command's argument: the string "install" installs an offered
// update; anything else only checks. Local mode answers that updates are
// managed elsewhere without any request. A failed check answers "Couldn't
// reach {host}. Check your connection."; a failed download or install
// answers the updater's text and the old version keeps running. After an
// install the program restarts and this does not return (except on the test
// double, where it answers null). Blocks for at most 20 seconds per request;
// never on the event-loop thread.
platform::Result<nlohmann::json> run_update_command(App& app, const nlohmann::json& mode);
platform::Result<nlohmann::json> run_update_command_with(App& app, const nlohmann::json& mode,
                                                         const platform::UpdaterService& updater);

}  // namespace vorq
