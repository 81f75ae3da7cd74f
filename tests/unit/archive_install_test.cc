// Unpacking and installing release archives, including hostile ones.
#include "platform/archive_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "support/read_file.h"
#include "support/temp_dir.h"

// The current environment, read directly, is copied and filtered in `install_in_child` before it
// is handed to posix_spawn.
extern char** environ;

namespace vorq::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// `type` takes libarchive's AE_IF* values. With `hard` set, the entry is written as a regular file
// whose hardlink names `content`, and `type` only decides whether data is written.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;  // a file's bytes, a link's target
  bool hard = false;    // a hard link to `content`
};

// A gzip-compressed tar of the entries, in order.
std::string make_archive(const std::vector<Entry>& entries) {
  // archive_write_open_memory writes into this fixed 4 << 20 = 4 MiB buffer and reports the bytes
  // used, so every archive built here must fit in it.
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
    // 04755 sets the set-user-ID bit on every non-folder entry, so the unpack test can see it
    // stripped down to 0755.
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 04755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // Only real regular files get a size and data. Hard links, links, folders and devices carry no
    // body.
    if (e.type == AE_IFREG && !e.hard) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // The buffer is trimmed to the bytes the writer reported, leaving exactly the compressed
  // archive.
  out.resize(used);
  return out;
}

std::vector<Entry> release(const std::string& marker = "new") {
  // The release has a top folder, a program whose text ends in `marker`, a module, and a relative
  // link to it. license.txt reaches the module through a second link by a path that dips out of
  // webext and back in, so a chain of two links stays inside.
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

// license.txt reading "module" shows the link chain resolved. 0755 shows the 04755 set-id bit
// dropped, and the top folder name is not part of `dest`.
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
    // symlink_status also catches a dangling link left at `outside`, which exists() would miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    // An empty parent means no staging folder or partial tree was left beside `dest`.
    EXPECT_TRUE(fs::is_empty(dest.parent_path()));
  }
}

TEST(ArchiveInstallTest, RefusesLinksWhoseTargetPassesThroughAnotherLink) {
  TempDir tmp;
  const std::string top = "vorqagent-1.0.4/";
  const struct {
    const char* name;
    std::vector<Entry> links;
    const char* refusal;
  } cases[] = {
      // Each target counts as inside by its own text; resolved on the disk
      // both end three folders above the tree.
      {"a target through an earlier link",
       {{top + "x/y/z/d", AE_IFLNK, "../../.."}, {top + "s", AE_IFLNK, "x/y/z/d/../../.."}},
       "\"vorqagent-1.0.4/s\" links through another link"},
      {"a link put where an earlier target passed",
       {{top + "s", AE_IFLNK, "x/x/x/../../.."}, {top + "x", AE_IFLNK, "."}},
       "\"vorqagent-1.0.4/x\" is a link where another link leads through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = release();
    entries.insert(entries.end(), c.links.begin(), c.links.end());
    const fs::path dest = tmp.path() / "dest" / "out";
    fs::create_directories(dest.parent_path());
    Status unpacked = unpack_release(make_archive(entries), dest);
    // EXPECT rather than ASSERT, so an accepted archive's tree is removed and the next case still
    // runs.
    EXPECT_FALSE(unpacked);
    if (unpacked) {
      fs::remove_all(dest);
      continue;
    }
    EXPECT_NE(unpacked.error().find(c.refusal), std::string::npos) << unpacked.error();
    EXPECT_FALSE(fs::exists(dest));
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

// The old tree has a file the release lacks, so a merge instead of a whole replacement would show.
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
    // Only "app" beside it means no staging copy or old tree was left next to the install.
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
  // From vorqagent-1.0.4/out, "../../x" climbs above the top folder, so the whole archive is
  // refused.
  hostile.push_back({"vorqagent-1.0.4/out", AE_IFLNK, "../../x"});
  Status refused = install_release(make_archive(hostile), install, "vorqagent");
  ASSERT_FALSE(refused);
  expect_old_whole();

  Status no_program = install_release(make_archive(release()), install, "other-program");
  ASSERT_FALSE(no_program);
  // The program name is checked in the unpacked tree before the swap, and the message names the
  // missing program.
  EXPECT_NE(no_program.error().find("does not hold the program other-program"), std::string::npos);
  expect_old_whole();
}

// What `body` gives, run in a forked child: (the child's wait status, the
// text it sent back).
std::pair<int, std::string> in_child(const std::function<std::string()>& body) {
  // The child's text comes back through the pipe. The parent reads until end-of-file, which
  // arrives when the child exits and its write end closes.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, std::string("no pipe: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, std::string("no child: ") + std::strerror(errno)};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string out = body();
    const ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, out};
}

constexpr uid_t kOtherUser = 65534;  // nobody

// Child side only: plain system calls, nothing that could wait on a lock
// another thread of the test held when it forked.
bool become_other_user() {
  // Supplementary groups are dropped first and the group is set before the user, since both need
  // privileges the process loses once setuid succeeds.
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setgid, kOtherUser) == 0 &&
         ::syscall(SYS_setuid, kOtherUser) == 0;
}

// What installing `archive` into `install` gave: "installed" or the error.
std::string install_outcome(const std::string& archive, const fs::path& install) {
  Status installed = install_release(archive, install, "vorqagent");
  return installed ? std::string("installed") : installed.error();
}

// Root writes any folder: as root the install runs in a child that has
// become another user, to whom the scratch folder is handed first.
TEST_F(InstallFixture, AFolderThatCannotBeWrittenIsNamed) {
  const std::string archive = make_archive(release());
  const bool root = ::geteuid() == 0;
  if (root) {
    // lchown changes links themselves rather than their targets, so nothing outside the scratch
    // folder is touched.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
    }
    ASSERT_EQ(::chown(tmp.path().c_str(), kOtherUser, kOtherUser), 0);
  }
  // Removing write permission from the folder holding "app" stops a staging folder from being made
  // beside it.
  fs::permissions(tmp.path(), fs::perms::owner_write, fs::perm_options::remove);
  std::string refused;
  if (root) {
    auto [status, out] = in_child([&] {
      return become_other_user() ? install_outcome(archive, install) : std::string("not another user");
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    refused = out;
  } else {
    refused = install_outcome(archive, install);
  }
  // Write permission is restored before checking, so TempDir can remove the folder afterwards.
  fs::permissions(tmp.path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_NE(refused.find("The install folder " + install.string() + " cannot be written"), std::string::npos)
      << refused;
  expect_old_whole();
}

// A pid no process has: a child that has ended and been waited for.
pid_t pid_of_an_ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(InstallFixture, LeftoversOfEndedProcessesGoAndThoseOfLiveOnesStay) {
  const std::string gone = std::to_string(pid_of_an_ended_process());
  const std::string self = std::to_string(::getpid());
  // A leftover has the exact shape ".<install name>.new-<pid>-<n>" or ".old-" with a pid that is
  // no longer running.
  const std::vector<std::string> leftovers = {".app.new-" + gone + "-0", ".app.old-" + gone + "-3"};
  // The kept names are near-misses: no counter, a non-numeric pid, "newer", another install's
  // name, no leading dot and an unrelated file. Live pids also stay, this process's and pid 1.
  const std::vector<std::string> kept = {
      ".app.new-" + self + "-0",  // this process's: the install takes another name
      ".app.old-1-0",             // of a process that runs
      ".app.new-" + gone,         ".app.new-x" + gone + "-0", ".app.newer-" + gone + "-0",
      ".other.new-" + gone + "-0", "app.new-" + gone + "-0",  "notes.txt",
  };
  const struct {
    const char* name;
    std::function<void()> clean;
  } cases[] = {
      {"the clean-up at a start", [&] { remove_leftover_installs(install); }},
      {"an install", [&] { ASSERT_TRUE(install_release(make_archive(release()), install, "vorqagent")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : leftovers) {
      fs::create_directories(tmp.path() / name / "webext");
      // Leftovers are given contents, so their removal must be recursive.
      std::ofstream(tmp.path() / name / "vorqagent") << "a release";
    }
    for (const auto& name : kept) fs::create_directories(tmp.path() / name);
    c.clean();
    std::vector<std::string> expected = kept;
    expected.push_back("app");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp.path()), expected);
    // The kept folders are empty and are removed after each case, so the next case starts from the
    // same folder.
    for (const auto& name : kept) fs::remove(tmp.path() / name);
  }
  EXPECT_EQ(read_file(install / "vorqagent"), "program new");
}

// Runs the install helper over `install`, preloaded with the library that
// kills it at the `kill_at`th change of a folder entry (0: never); gives the
// wait status.
// With `log`, the calls that flush and rename are written to that file (see
// kill_at_call.cc).
int install_in_child(const fs::path& archive, const fs::path& install, long kill_at, bool exchange = true,
                     const fs::path& log = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // ASAN_OPTIONS is left out here and added back below with the caller's options plus
    // verify_asan_link_order=0.
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env_text.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The wrapping library comes before the sanitizer's runtime.
  env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0");
  // VORQ_KILL_AT_CALL holds the preloaded library's path, and VORQ_INSTALL_CHILD below holds the
  // helper program's path.
  env_text.push_back(std::string("LD_PRELOAD=") + VORQ_KILL_AT_CALL);
  env_text.push_back("VORQ_KILL_AT_CALL=" + std::to_string(kill_at));
  if (!exchange) env_text.push_back("VORQ_NO_EXCHANGE=1");
  if (!log.empty()) env_text.push_back("VORQ_CALL_LOG=" + log.string());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = VORQ_INSTALL_CHILD, archive_arg = archive.string(), install_arg = install.string(),
              name = "vorqagent";
  char* argv[] = {program.data(), archive_arg.data(), install_arg.data(), name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's standard output goes to /dev/null, while its standard error still reaches the
  // test's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ArchiveInstallKillTest, AKillAtAnyStepLeavesTheInstallWholeAndItsLeftoversAreRemovedLater) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "release.tar.gz";
  std::ofstream(archive, std::ios::binary) << make_archive(release());
  bool killed_old = false;
  bool killed_new = false;
  bool finished = false;
  // Kill points 1, 2, 3 and so on each run in a fresh round folder. The loop ends at the first
  // step past the install's last folder-entry change, when the child exits normally, or at step
  // 499.
  for (long step = 1; step < 500 && !finished; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const fs::path round = tmp.path() / std::to_string(step);
    const fs::path install = round / "app";
    fs::create_directories(install / "webext");
    std::ofstream(install / "vorqagent") << "program old";
    std::ofstream(install / "old-only") << "x";

    const int status = install_in_child(archive, install, step);
    // Each run must either die from the library's signal or finish cleanly. An error exit fails
    // the test.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    finished = WIFEXITED(status);
    // Whole, as the old tree or as the new one.
    const std::string program = read_file(install / "vorqagent");
    // Seeing the old program means the kill came before the swap, so the old tree must be intact.
    // Anything else must be the whole new tree.
    if (program == "program old") {
      EXPECT_TRUE(fs::exists(install / "old-only"));
      EXPECT_FALSE(finished);
      killed_old = true;
    } else {
      ASSERT_EQ(program, "program new");
      EXPECT_FALSE(fs::exists(install / "old-only"));
      EXPECT_EQ(read_file(install / "license.txt"), "module");
      // A new tree from a killed run means the kill landed after the swap but before the install
      // finished.
      killed_new = killed_new || !finished;
    }
    // What the kill left goes at the next start, or with the next install.
    if (step % 2) {
      remove_leftover_installs(install);
    } else {
      Status again = install_release(make_archive(release("again")), install, "vorqagent");
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(read_file(install / "vorqagent"), "program again");
    }
    EXPECT_EQ(names_in(round), std::vector<std::string>{"app"});
  }
  // All three must hold: a run went through to the end, and kills landed both before and after the
  // swap.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(killed_old);
  EXPECT_TRUE(killed_new);
}

TEST(ArchiveInstallKillTest, WithoutAnExchangeTheTwoRenamesStillInstall) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "release.tar.gz";
  std::ofstream(archive, std::ios::binary) << make_archive(release());
  const fs::path install = tmp.path() / "app";
  fs::create_directories(install);
  std::ofstream(install / "vorqagent") << "program old";
  // With VORQ_NO_EXCHANGE set, the helper takes the two-rename path. Afterwards only the install
  // and the archive remain in the folder.
  const int status = install_in_child(archive, install, 0, false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(install / "vorqagent"), "program new");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"app", "release.tar.gz"}));
}

TEST(ArchiveInstallKillTest, EverythingUnpackedIsOnDiskBeforeTheSwapAndTheSwapAfter) {
  // A power cut just after the swap must find the new tree's contents, not
  // files the disk never got; and the swap itself must last.
  TempDir tmp;
  const fs::path archive = tmp.path() / "release.tar.gz";
  std::ofstream(archive, std::ios::binary) << make_archive(release());
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanged" : "renamed in");
    const fs::path round = tmp.path() / (exchange ? "exchange" : "renames");
    const fs::path install = round / "app";
    fs::create_directories(install);
    std::ofstream(install / "vorqagent") << "program old";
    const fs::path log = tmp.path() / (std::string(exchange ? "exchange" : "renames") + ".log");
    const int status = install_in_child(archive, install, 0, exchange, log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(read_file(install / "vorqagent"), "program new");

    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const fs::path dir = fs::canonical(install);
    // The unpacked tree's own name is the one the swap moves into place.
    std::string staging;
    std::size_t first_swap = lines.size(), last_swap = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::istringstream words(lines[i]);
      std::string call, from, to;
      // Each log line reads "call from to", for example "rename <staging> <install>".
      words >> call >> from >> to;
      // A swap is an exchange or rename into the install path from elsewhere. The last such line's
      // source is taken as the staging folder.
      if ((call == "exchange" || call == "rename") && to == dir.string() && from != dir.string()) {
        if (first_swap == lines.size()) first_swap = i;
        last_swap = i;
        staging = from;
      }
      // A rename that moves the install away counts as the start of the swap, so in the two-rename
      // path every sync must come before that first move.
      if (call == "rename" && from == dir.string() && first_swap == lines.size()) first_swap = i;
    }
    ASSERT_FALSE(staging.empty()) << read_file(log);
    auto synced_at = [&](const std::string& path) {
      // A path never synced gives lines.size(), which is never below `first_swap` once a swap was
      // found, so it fails the check.
      return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), "sync " + path) - lines.begin());
    };
    // Every file and folder the release put down, links aside (a link has no
    // contents of its own to lose and cannot be opened to flush).
    std::vector<std::string> unpacked = {staging};
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_symlink()) unpacked.push_back(staging + "/" + fs::relative(e.path(), dir).string());
    }
    // Four paths: the staging folder, the program, webext and the module. The two links are
    // skipped.
    EXPECT_EQ(unpacked.size(), 4u);
    for (const auto& path : unpacked) EXPECT_LT(synced_at(path), first_swap) << path << "\n" << read_file(log);
    // Syncing the parent after the last swap makes the swapped folder entry itself durable.
    const auto parent_synced = std::find(lines.begin() + static_cast<std::ptrdiff_t>(last_swap), lines.end(),
                                         "sync " + dir.parent_path().string());
    EXPECT_NE(parent_synced, lines.end()) << read_file(log);
  }
}

// In a mount namespace of its own, installs onto a 256 kB tmpfs mounted on
// `disk` a release that does not fit; gives the outcome, the program's text
// and the names on the disk, a line each, or "skip: why".
std::string install_onto_a_full_disk(const fs::path& disk, const std::string& archive) {
  auto why = [](const char* what) { return std::string("skip: ") + what + " (" + std::strerror(errno) + ")"; };
  // The mount namespace is private to this forked child, so the tmpfs vanishes with it. Without
  // the needed privileges the test is skipped rather than failed.
  if (::unshare(CLONE_NEWNS) != 0) return why("no mount namespace");
  // Marking every mount private stops the tmpfs from propagating back to the outer namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("mounts not private");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) return why("no tmpfs");
  const fs::path install = disk / "app";
  fs::create_directories(install);
  std::ofstream(install / "vorqagent") << "program old";
  Status installed = install_release(archive, install, "vorqagent");
  std::string out = installed ? std::string("installed") : installed.error();
  out += "\n" + read_file(install / "vorqagent");
  for (const auto& name : names_in(disk)) out += "\n" + name;
  return out;
}

TEST(ArchiveInstallDiskTest, AFullDiskIsNamedAndTheOldTreeStays) {
  TempDir tmp;
  const fs::path disk = tmp.path() / "disk";
  fs::create_directories(disk);
  auto entries = release();
  // entries[1] is the program. 1 MiB of 'x' compresses small but unpacks to four times the 256 kB
  // disk.
  entries[1].content = std::string(1 << 20, 'x');  // four times the disk
  const std::string archive = make_archive(entries);
  // Run in a child because unshare and mount change the whole process's namespace.
  auto [status, out] = in_child([&] { return install_onto_a_full_disk(disk, archive); });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string error, program, name;
  std::getline(lines, error);
  std::getline(lines, program);
  // The message carries the system's text for the failing write's error.
  EXPECT_EQ(error, "The update could not be written (No space left on device).");
  EXPECT_EQ(program, "program old");
  std::vector<std::string> names;
  while (std::getline(lines, name)) names.push_back(name);
  // Only "app" on the disk means the partly written staging folder was removed after the failure.
  EXPECT_EQ(names, std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace vorq::platform
