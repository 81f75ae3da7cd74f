// The update feed: a JSON document from the network, read with the depth
// limit and then chosen from for this platform against the running version.
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"
#include "platform/json_read.h"
#include "platform/updater.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto current = *vorq::parse_semver("1.0.3");
  auto feed = vorq::platform::parse_json_limited(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!feed) return 0;
  auto offer = vorq::platform::choose_offer(*feed, current, vorq::platform::kUpdatePlatform);
  if (!offer) {
    FUZZ_CHECK(vorq::is_valid_utf8(offer.error()));
    return 0;
  }
  if (*offer) {
    // Only a strictly newer version is offered, and only over https.
    auto version = vorq::parse_semver((*offer)->version);
    FUZZ_CHECK(version && vorq::compare_semver(*version, current) > 0);
    auto url = vorq::platform::parse_url((*offer)->url);
    FUZZ_CHECK(url && url->scheme == "https");
  }
  return 0;
}
