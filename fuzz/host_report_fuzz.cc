// The desktop host's report lines on its standard output, fed one per line to
// a boot, and the redaction of its error-output lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/splash_state.h"
#include "core/text.h"
#include "features/boot/boot.h"
#include "fuzz_check.h"
#include "support/shell_world.h"

namespace {

using vorq::testing::ShellWorld;

ShellWorld& world() {
  // Kept for the whole run: building the world costs more than one input.
  static ShellWorld* w = [] {
    auto* made = new ShellWorld{"splash", "main"};
    made->app.shell->splash_state = vorq::initial_splash_state("boot", "Starting backend", 4);
    return made;
  }();
  return *w;
}

// After the first `key=` (any case) the line holds nothing but the marker.
void check_redacted(std::string_view line) {
  std::string out = vorq::redact_host_line(line);
  for (std::size_t i = 0; i + 4 <= out.size(); ++i) {
    auto lower = [&](std::size_t k) { return static_cast<char>(out[i + k] | 0x20); };
    if (lower(0) == 'k' && lower(1) == 'e' && lower(2) == 'y' && out[i + 3] == '=') {
      FUZZ_CHECK(std::string_view("[redacted]").starts_with(std::string_view(out).substr(i + 4)));
      break;
    }
  }
  if (vorq::is_valid_utf8(line)) FUZZ_CHECK(vorq::is_valid_utf8(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ShellWorld& w = world();
  vorq::BootServices services;
  services.open_workspace = [](vorq::App&, const std::string&, const std::string&, vorq::BootClock::time_point) {
    return vorq::platform::Status{};
  };
  vorq::LocalBoot boot{vorq::BootClock::now(), {}, {}, false};

  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    auto cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    check_redacted(line);
    vorq::handle_host_report(w.app, boot, line, services);
  }
  // The token goes with one opening only.
  if (boot.opened) FUZZ_CHECK(boot.token.empty() || !boot.failure_detail);
  w.p.run_pending();
  w.p.forget_records();
  return 0;
}
