// The depth-limited JSON reader every outside value goes through: whatever it
// admits nests no deeper than asked, and reads back the same once written.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/json_read.h"

namespace {

std::size_t depth(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vorq::platform::parse_json_limited(text);
  if (value) {
    FUZZ_CHECK(depth(*value) <= vorq::platform::kMaxJsonDepth);
    auto again = vorq::platform::parse_json_limited(value->dump());
    FUZZ_CHECK(again && *again == *value);
  }
  // A tighter limit, taken from the input, admits nothing deeper.
  if (size > 0) {
    std::size_t limit = data[0] % 8;
    auto shallow = vorq::platform::parse_json_limited(text.substr(1), limit);
    if (shallow) FUZZ_CHECK(depth(*shallow) <= limit);
  }
  return 0;
}
