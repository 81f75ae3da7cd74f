// The minisign readers: a configured public key, and a signature file checked
// against fixed data with a fixed key. The input is split at its first NUL:
// the key text before it, the signature file after it.
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"
#include "platform/minisign.h"

namespace {

// tests/updater/test-key.pub, whose secret half signed the seed signatures.
constexpr std::string_view kKeyLine = "RWRJvxkbIznjH+YVP+GlqUcrGtNgsZkaBanRXs/9H/jyQV7q0kfi9anB";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = *vorq::platform::parse_minisign_key_line(kKeyLine);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = text.find('\0');
  std::string_view configured = text.substr(0, cut);
  std::string_view signature = cut == std::string_view::npos ? text : text.substr(cut + 1);

  for (auto parsed : {vorq::platform::parse_minisign_key(configured), vorq::platform::parse_minisign_key_line(configured)})
    if (!parsed) FUZZ_CHECK(vorq::is_valid_utf8(parsed.error()));

  auto verified = vorq::platform::verify_minisign(key, signature, "signed data\n");
  if (!verified) FUZZ_CHECK(vorq::is_valid_utf8(verified.error()));
  return 0;
}
