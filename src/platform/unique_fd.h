// A descriptor owned by the code that holds it: closed when the holder goes,
// however it goes (an early return, an exception).
#pragma once

#include <unistd.h>

#include <utility>

namespace vorq::platform {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int owned) : fd(owned) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd, -1); }
  // Closes the descriptor held, if any, and holds `owned` instead.
  void reset(int owned = -1) {
    if (fd >= 0) ::close(fd);
    fd = owned;
  }
};

}  // namespace vorq::platform
