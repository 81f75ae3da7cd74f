// What the tests of the real GTK platform share. Each case runs in a child
// process of its own (a death test): the fixture keeps the platform's
// sockets, data and caches in a folder of the test's, and the child builds
// the platform with its windows before the case does its part.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vorq::platform {

class GtkPlatformTest : public ::testing::Test {
 protected:
  // Skips without an X display; points HOME and the XDG folders into home_.
  void SetUp() override;

  testing::TempDir home_;
};

// In the child: the GTK platform, built, with a window for each of `labels`,
// shown or hidden. Where either step fails the child ends with code 3 and a
// line saying why.
std::unique_ptr<Platform> make_platform_in_child(const std::vector<std::string>& labels, bool visible);

}  // namespace vorq::platform
