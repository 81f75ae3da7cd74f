// How long a whole update download may take before it counts as failed.
#pragma once

#include <chrono>

namespace vorq {

#ifdef VORQ_SHORT_UPDATE_DEADLINES
// Builds with the tests: short enough for the end-to-end tests to wait one
// out, long enough for a release archive over loopback.
inline constexpr std::chrono::seconds kBootDownloadDeadline{20};
inline constexpr std::chrono::seconds kCommandDownloadDeadline{30};
#else
// At boot the splash waits: a few minutes, then the program starts as it is
// and the next boot tries again.
inline constexpr std::chrono::seconds kBootDownloadDeadline{5 * 60};
// Asked for from the page, where the user chose to wait for it: longer.
inline constexpr std::chrono::seconds kCommandDownloadDeadline{10 * 60};
#endif

}  // namespace vorq
