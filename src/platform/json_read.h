// Reading JSON that comes from outside the program (pages, the local service,
// the instance socket, files the shell reads back).
//
// The parser itself is iterative, but copying, comparing or walking a parsed
// value recurses once per level: a value nested 100,000 deep would overflow
// the stack of whichever thread touches it next. Every outside value is
// therefore refused at parse time once it nests deeper than a fixed limit,
// before anything else can see it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorq::platform {

// Arrays and objects inside one another, counting the outermost as 1.
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON value filling `text`, or nothing when it is not valid JSON, holds
// anything after the value, or nests deeper than `max_depth`. Never throws.
std::optional<nlohmann::json> parse_json_limited(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The text under `key` in `value`; nullptr when `value` is not an object, has
// no such key, or holds anything but a string there (a wrong type counts as
// absent). Points into `value`.
const std::string* string_at(const nlohmann::json& value, const char* key);

}  // namespace vorq::platform
