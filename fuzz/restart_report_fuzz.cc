// The report file the window service writes while it restarts the assistant.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/text.h"
#include "features/restart/restart_flow.h"
#include "fuzz_check.h"

namespace {

const std::filesystem::path& report_file() {
  static const std::filesystem::path file = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorq-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern) / "desktop-restart.json";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(report_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto report = vorq::read_restart_report(report_file());
  if (report) {
    FUZZ_CHECK(std::isfinite(report->started));
    // Both texts go to the flow window's page.
    FUZZ_CHECK(vorq::is_valid_utf8(report->phase) && vorq::is_valid_utf8(report->detail));
  }
  return 0;
}
