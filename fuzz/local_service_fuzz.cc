// The local-service client's reading of an answer: the header block's end,
// the status code, and how a status and body turn into a note or a failure.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/local_service.h"
#include "core/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto end = vorq::find_header_end(bytes)) {
    FUZZ_CHECK(*end + 4 <= bytes.size());
    FUZZ_CHECK(bytes.substr(*end, 4) == "\r\n\r\n");
    (void)vorq::parse_status_code(bytes.substr(0, *end));
  }
  (void)vorq::parse_status_code(bytes);

  // The first two bytes are a status code, the rest the body.
  if (size < 2) return 0;
  vorq::LocalServiceAnswer answer{static_cast<std::uint16_t>(data[0] << 8 | data[1]), std::string(bytes.substr(2))};
  for (auto outcome : {vorq::desktop_action_outcome(answer), vorq::background_jobs_outcome(answer)}) {
    // Both texts go to a page as JSON strings.
    const std::string& text = outcome ? *outcome : outcome.error();
    FUZZ_CHECK(vorq::is_valid_utf8(text));
  }
  return 0;
}
