/*
 * Checks that make_private_folder leaves the workspace web profile as a directory with mode 0700.
 * Each case prepares what is at the path first. The call must then create the folder, narrow its
 * mode or follow a link to it, or else refuse and leave the mode unchanged. A cookies file placed
 * inside beforehand must survive. Parents the call creates also get 0700, while existing parents
 * keep their mode. The case that hands the folder to another user needs root for chown, so without
 * root it is skipped and named in the skip message.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace vorq::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The user id chown hands the folder to, which the refusal text must quote.
constexpr uid_t kOtherUser = 65534;

// Keeps the setuid, setgid and sticky bits along with the permissions, and gives 0 when stat
// fails. stat follows links, so in the link case it reads the target folder's mode.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The workspace's web profile: cookies, storage and caches of the pages.
TEST(MakePrivateFolder, CreatesOrNarrowsTheWorkspaceProfile) {
  static const struct {
    const char* name;
    void (*make)(const fs::path& dir);  // what is there before
    bool ok;
    const char* why;  // part of the refusal
    bool needs_root;
  } kCases[] = {
      {"missing, with missing parents: all made 0700", [](const fs::path&) {}, true, "", false},
      {"ours, 0700: kept", [](const fs::path& d) { fs::create_directories(d), ::chmod(d.c_str(), 0700); }, true, "",
       false},
      {"ours, 0755 from an earlier version: narrowed",
       [](const fs::path& d) { fs::create_directories(d), ::chmod(d.c_str(), 0755); }, true, "", false},
      {"ours, 0777: narrowed", [](const fs::path& d) { fs::create_directories(d), ::chmod(d.c_str(), 0777); }, true,
       "", false},
      {"a link of ours to a folder of ours: the folder narrowed",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "moved");
         ::chmod((d.parent_path() / "moved").c_str(), 0755);
         fs::create_directory_symlink(d.parent_path() / "moved", d);
       },
       true, "", false},
      {"a file: refused",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         std::ofstream(d) << "";
       },
       false, "it is not a folder", false},
      {"another user's: refused, left as it is",
       [](const fs::path& d) {
         fs::create_directories(d), ::chmod(d.c_str(), 0755);
         // Aborts instead of going on with a case whose setup did not take effect.
         if (::chown(d.c_str(), kOtherUser, kOtherUser) != 0) std::abort();
       },
       false, "it belongs to another user (user id 65534)", true},
  };
  std::string without_root;  // the cases left out, said as the test's skip
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      without_root += (without_root.empty() ? "" : "; ") + std::string(c.name);
      continue;
    }
    TempDir tmp;
    const fs::path dir = tmp.path() / "share" / "vorqagent";
    c.make(dir);
    const bool existed = fs::exists(dir);
    // Only an existing folder gets this file, and its content is checked after the call.
    if (existed && fs::is_directory(dir)) std::ofstream(dir / "cookies") << "kept";
    const mode_t before = mode_of(dir);

    auto made = make_private_folder(dir);
    if (!c.ok) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().find(dir.string()), std::string::npos) << made.error();
      EXPECT_NE(made.error().find(c.why), std::string::npos) << made.error();
      // A refused path keeps its earlier mode, a plain file's included.
      EXPECT_EQ(mode_of(dir), before);
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    if (!existed) {
      // The parent share did not exist beforehand, so the call made it and it must be 0700 as
      // well.
      EXPECT_EQ(mode_of(dir.parent_path()), 0700u) << "a parent made on the way";
    } else {
      std::ifstream in(dir / "cookies");
      std::string text;
      in >> text;
      EXPECT_EQ(text, "kept") << "what was inside is kept";
    }
  }
  // Skipping after the loop lets every other case run first.
  if (!without_root.empty()) GTEST_SKIP() << "needs root for the cases: " << without_root;
}

// The existing parent is opened to 0755 first, so any narrowing of it would show.
TEST(MakePrivateFolder, ExistingParentsAreLeftAlone) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  ASSERT_TRUE(make_private_folder(tmp.path() / "vorqagent"));
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "vorqagent"), 0700u);
}

}  // namespace
}  // namespace vorq::platform
