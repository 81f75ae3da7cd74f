// The companion page's desktop commands (`companion:*`), carried out after
// the dispatcher admitted the caller. Runs on a command task, never on the
// event-loop thread; window operations wait up to 2 s for that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/platform.h"

namespace vorq {

// `window`: label of the calling window. A JSON answer or the failure text
// the page receives; unknown `companion:` ids answer null.
platform::Result<json> companion_request(App& app, std::string_view window, std::string_view id, const json& arg);

// The number under the one-letter `key` of an object, rounded half away from
// zero and saturated to 32 bits; nothing for anything else.
std::optional<std::int32_t> json_i32(const json& value, std::string_view key);

// The areas of a `companion:hits` argument, or nothing when it is not an array.
std::optional<std::vector<HitArea>> companion_hit_areas(const json& arg);

// A site-relative path the main window's page may be sent to.
bool companion_path_accepted(const json& path);

}  // namespace vorq
