// The address and origin reader, and the caller rules built on it: every
// admitted address keeps its text, and its origin reads back as itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/page_commands.h"
#include "core/local_service.h"
#include "fuzz_check.h"
#include "platform/url.h"

namespace {

constexpr std::string_view kLabels[] = {"main", "splash", "flow", "logs", "companion", "vorq-web", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view label = kLabels[data[0] % std::size(kLabels)];
  bool hosted = (data[0] & 0x80) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto url = vorq::platform::parse_url(text);
  if (!url) return 0;
  FUZZ_CHECK(url->text == text);
  (void)url->effective_port();

  auto origin = vorq::platform::origin_of(*url);
  FUZZ_CHECK(origin.serialize() == vorq::platform::origin_of(text).serialize());
  if (!origin.opaque) {
    auto again = vorq::platform::parse_url(origin.serialize());
    FUZZ_CHECK(again);
    FUZZ_CHECK(vorq::platform::origin_of(*again) == origin);
  }

  (void)vorq::caller_kind(label, *url, hosted);
  (void)vorq::is_local_service_main(label, *url);
  (void)vorq::platform::is_app_page(*url);
  return 0;
}
