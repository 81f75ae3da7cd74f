// The program's own diagnostic lines on its error output.
#pragma once

#include <string_view>

namespace vorq::platform {

// Writes `line` and a line feed to the error output without ever waiting for
// it: when nobody reads that output (a full pipe, a stopped terminal), the
// line, or what did not fit of it, is dropped. A worker must not stall on its
// diagnostics. Lines from different threads never interleave. Any thread.
void write_diagnostic_line(std::string_view line);

// Ends the process at once with `message` on the error output: no unwinding,
// no clean-up. Any thread.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vorq::platform
