// The owner check's reading of the local service's raw answer (status line,
// headers, body) and of its JSON body.
#include <cstdint>
#include <string_view>

#include "features/developer/owner_check.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool granted = vorq::parse_developer_response(bytes);
  // Nothing is granted without a blank line ending the header block.
  if (granted) FUZZ_CHECK(bytes.find("\r\n\r\n") != std::string_view::npos);
  (void)vorq::developer_answer_enabled(bytes);
  return 0;
}
