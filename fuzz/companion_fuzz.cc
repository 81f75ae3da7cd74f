// The companion's readers of outside input: its state file (read, then
// rewritten with a change as the program does) and the arguments its page
// commands take. The input is the state file's text; the same bytes, read as
// JSON, are the commands' argument.
#include <cstdint>
#include <string>
#include <string_view>

#include "features/companion/companion_requests.h"
#include "features/companion/companion_settings.h"
#include "fuzz_check.h"
#include "platform/json_read.h"

namespace {

std::filesystem::path state_file() { return fuzz_scratch_dir() / "companion.json"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_write_file(state_file(), text);
  nlohmann::json settings = vorq::read_companion_settings_file(state_file());
  (void)vorq::companion_settings_hidden(settings);
  (void)vorq::saved_companion_position(settings);
  // A rewrite keeps the file one JSON object holding the change.
  vorq::update_companion_settings_file(state_file(), {{"x", 10}, {"y", 20}});
  nlohmann::json again = vorq::read_companion_settings_file(state_file());
  FUZZ_CHECK(again.is_object() && again["x"] == 10 && again["y"] == 20);

  nlohmann::json arg = vorq::platform::parse_json_limited(text).value_or(nullptr);
  for (std::string_view key : {"x", "y", "w", "h"}) (void)vorq::json_i32(arg, key);
  if (auto areas = vorq::companion_hit_areas(arg)) FUZZ_CHECK(arg.is_array());
  (void)vorq::companion_path_accepted(arg);
  if (arg.is_object() && arg.contains("path")) (void)vorq::companion_path_accepted(arg["path"]);
  return 0;
}
