// The report file the window service writes while it restarts the assistant.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "features/restart/restart_flow.h"
#include "fuzz_check.h"

namespace {

std::filesystem::path report_file() { return fuzz_scratch_dir() / "desktop-restart.json"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_write_file(report_file(), std::string_view(reinterpret_cast<const char*>(data), size));
  auto report = vorq::read_restart_report(report_file());
  if (report) {
    FUZZ_CHECK(std::isfinite(report->started));
    // Both texts go to the flow window's page.
    FUZZ_CHECK(vorq::is_valid_utf8(report->phase) && vorq::is_valid_utf8(report->detail));
  }
  return 0;
}
