// Unpacking and installing release archives, including hostile ones.
#include "platform/archive_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/read_file.h"
#include "support/temp_dir.h"

namespace vorq::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;  // a file's bytes, a link's target
  bool hard = false;    // a hard link to `content`
};

// A gzip-compressed tar of the entries, in order.
std::string make_archive(const std::vector<Entry>& entries) {
  std::string out(4 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.hard) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
    }
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 04755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    if (e.type == AE_IFREG && !e.hard) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::vector<Entry> release(const std::string& marker = "new") {
  return {{"vorqagent-1.0.4/", AE_IFDIR, ""},
          {"vorqagent-1.0.4/vorqagent", AE_IFREG, "program " + marker},
          {"vorqagent-1.0.4/webext/", AE_IFDIR, ""},
          {"vorqagent-1.0.4/webext/vorq-page-api.so", AE_IFREG, "module"},
          {"vorqagent-1.0.4/webext/current.so", AE_IFLNK, "vorq-page-api.so"},
          {"vorqagent-1.0.4/license.txt", AE_IFLNK, "webext/../webext/current.so"}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ArchiveInstallTest, UnpacksAReleaseWithoutItsTopFolderAndWithoutSetIdBits) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "out";
  Status ok = unpack_release(make_archive(release()), dest);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(dest / "vorqagent"), "program new");
  EXPECT_EQ(read_file(dest / "license.txt"), "module");
  EXPECT_EQ(fs::read_symlink(dest / "webext" / "current.so"), "vorq-page-api.so");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "vorqagent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ArchiveInstallTest, RefusesEntriesThatCouldReachOutsideOrAreNoFileFolderOrLink) {
  TempDir tmp;
  const std::string outside = (tmp.path() / "outside").string();
  const std::string top = "vorqagent-1.0.4/";
  struct Case {
    const char* name;
    Entry entry;
    const char* refusal;
  };
  const Case cases[] = {
      {"a ../ path", {"../outside", AE_IFREG, "x"}, "leaves the archive's folder"},
      {"a .. inside the path", {top + "webext/../../outside", AE_IFREG, "x"}, "leaves the archive's folder"},
      {"an absolute path", {outside, AE_IFREG, "x"}, "absolute path"},
      {"/etc/x", {"/etc/x", AE_IFREG, "x"}, "absolute path"},
      {"a link out of the tree", {top + "out", AE_IFLNK, "../outside"}, "links outside"},
      {"a deeper link out of the tree", {top + "webext/out", AE_IFLNK, "../../outside"}, "links outside"},
      {"a link to an absolute path", {top + "out", AE_IFLNK, outside}, "links outside"},
      {"a link to /etc", {top + "etc", AE_IFLNK, "/etc"}, "links outside"},
      {"a hard link", {top + "hard", AE_IFREG, "/etc/passwd", true}, "hard link"},
      {"a character device", {top + "null", AE_IFCHR, ""}, "not a file, folder or link"},
      {"a pipe", {top + "fifo", AE_IFIFO, ""}, "not a file, folder or link"},
      {"an entry beside the top folder", {"other/x", AE_IFREG, "x"}, "outside the archive's top folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = release();
    entries.insert(entries.begin() + 2, c.entry);
    const fs::path dest = tmp.path() / "dest" / "out";
    fs::create_directories(dest.parent_path());
    Status unpacked = unpack_release(make_archive(entries), dest);
    ASSERT_FALSE(unpacked);
    EXPECT_NE(unpacked.error().find(c.refusal), std::string::npos) << unpacked.error();
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_TRUE(fs::is_empty(dest.parent_path()));
  }
}

TEST(ArchiveInstallTest, RefusesWhatIsNoReleaseArchive) {
  TempDir tmp;
  const struct {
    const char* name;
    std::string bytes;
    const char* refusal;
  } cases[] = {
      {"not gzip", "plain text, not an archive", "could not be read"},
      {"cut short", [] { auto a = make_archive(release()); return a.substr(0, a.size() / 2); }(), "could not be read"},
      {"empty", make_archive({}), "is empty"},
      {"a top-level file", make_archive({{"vorqagent", AE_IFREG, "x"}}), "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status unpacked = unpack_release(c.bytes, tmp.path() / "out");
    ASSERT_FALSE(unpacked);
    EXPECT_NE(unpacked.error().find(c.refusal), std::string::npos) << unpacked.error();
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
  }
}

struct InstallFixture : ::testing::Test {
  TempDir tmp;
  fs::path install = tmp.path() / "app";
  void SetUp() override {
    fs::create_directories(install / "webext");
    std::ofstream(install / "vorqagent") << "program old";
    std::ofstream(install / "old-only") << "x";
  }
  void expect_old_whole() {
    EXPECT_EQ(read_file(install / "vorqagent"), "program old");
    EXPECT_TRUE(fs::exists(install / "old-only"));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"app"});
  }
};

TEST_F(InstallFixture, SwapsTheNewTreeInAndRemovesTheOld) {
  Status ok = install_release(make_archive(release()), install, "vorqagent");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(install / "vorqagent"), "program new");
  EXPECT_FALSE(fs::exists(install / "old-only"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"app"});
}

TEST_F(InstallFixture, ARefusedArchiveOrOneWithoutTheProgramLeavesTheOldTreeWhole) {
  auto hostile = release();
  hostile.push_back({"vorqagent-1.0.4/out", AE_IFLNK, "../../x"});
  Status refused = install_release(make_archive(hostile), install, "vorqagent");
  ASSERT_FALSE(refused);
  expect_old_whole();

  Status no_program = install_release(make_archive(release()), install, "other-program");
  ASSERT_FALSE(no_program);
  EXPECT_NE(no_program.error().find("does not hold the program other-program"), std::string::npos);
  expect_old_whole();
}

TEST_F(InstallFixture, AFolderThatCannotBeWrittenIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  fs::permissions(tmp.path(), fs::perms::owner_write, fs::perm_options::remove);
  Status refused = install_release(make_archive(release()), install, "vorqagent");
  fs::permissions(tmp.path(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("The install folder " + install.string() + " cannot be written"), std::string::npos)
      << refused.error();
  expect_old_whole();
}

}  // namespace
}  // namespace vorq::platform
