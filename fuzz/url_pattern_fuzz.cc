// The capability address patterns: a pattern and an address, one per line.
// A pattern without a wildcard that admits an address admits it again once
// read back from the address's own parts.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/access.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = text.find('\n');
  std::string_view pattern = text.substr(0, cut);
  std::string_view address = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  auto parsed = vorq::platform::parse_url_pattern(pattern);
  bool matches = vorq::platform::url_pattern_matches(pattern, address);
  if (!parsed) {
    FUZZ_CHECK(!matches);
    return 0;
  }
  auto url = vorq::platform::parse_url(address);
  if (!url) {
    FUZZ_CHECK(!matches);
    return 0;
  }
  FUZZ_CHECK(vorq::platform::url_pattern_matches(*parsed, *url) == matches);
  return 0;
}
