// The log feed: a page's cursor object (the first line of the input) and the
// bytes of the three logs (the rest, in three parts split at 0xFF bytes),
// read as the viewer reads them; and the UTF-8 repair every line goes through.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log_feed.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "platform/json_read.h"

namespace {

const std::filesystem::path& project() {
  static const std::filesystem::path dir = [] {
    std::filesystem::create_directory(fuzz_scratch_dir() / "logs");
    return fuzz_scratch_dir();
  }();
  return dir;
}

bool has_trailing_white_space(std::string_view line) {
  return !line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r');
}

void check_text_helpers(std::string_view bytes) {
  std::string repaired = vorq::to_valid_utf8(bytes);
  FUZZ_CHECK(vorq::is_valid_utf8(repaired));
  if (vorq::is_valid_utf8(bytes)) {
    FUZZ_CHECK(repaired == bytes);
    std::string_view trimmed = vorq::trim_white_space(bytes);
    FUZZ_CHECK(vorq::is_valid_utf8(trimmed));
    std::string_view prefix = vorq::utf8_prefix(bytes, bytes.size() % 17);
    FUZZ_CHECK(bytes.starts_with(prefix) && vorq::is_valid_utf8(prefix));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text_helpers(text);

  auto cut = text.find('\n');
  auto arg = vorq::platform::parse_json_limited(text.substr(0, cut)).value_or(nullptr);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  for (const vorq::LogSource& source : vorq::kLogSources) {
    auto end = rest.find('\xFF');
    fuzz_write_file(project() / "logs" / source.file, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  nlohmann::json answer = vorq::tail_logs_task(project(), arg);
  FUZZ_CHECK(answer["lines"].size() <= vorq::kLogLineCap * std::size(vorq::kLogSources));
  for (const auto& line : answer["lines"]) {
    const std::string& t = line["t"].get_ref<const std::string&>();
    FUZZ_CHECK(vorq::is_valid_utf8(t));
    FUZZ_CHECK(t.find('\n') == std::string::npos);
    FUZZ_CHECK(!has_trailing_white_space(t));
  }
  // The answer goes to the page as JSON text.
  (void)answer.dump();
  return 0;
}
