/*
 * Tests append_shell_log, which writes one time-stamped line to logs/desktop-shell.log under a
 * project folder. The text is flattened to one line and cut at 2000 characters, and missing
 * folders are created. A file over a million bytes is moved to desktop-shell.log.1 before
 * appending, and a project that cannot be written yields no file and no failure.
 */
#include "core/shell_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/read_file.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// The file's single line without its time stamp, after checking the stamp.
std::string only_line(const fs::path& file) {
  std::string all = read_file(file);
  EXPECT_TRUE(std::regex_search(all, std::regex("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] ")));
  EXPECT_EQ(all.find('\n'), all.size() - 1) << "exactly one line";
  // A line is the 9-character stamp "HH:MM:SS ", the text and a newline; for "12:34:56 a\n", size
  // 11, substr(9, 1) gives "a", and shorter input gives an empty string.
  return all.size() >= 10 ? all.substr(9, all.size() - 10) : std::string();
}

TEST(ShellLog, NormalisesTextToOneLine) {
  // Each three-byte piece counts as one character, so this string is 6000 bytes but 2000
  // characters.
  const std::string cyrillic_2000 = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\xE2\x82\xAC";  // three bytes each
    return s;
  }();
  // Carriage returns are dropped, each line feed becomes a space, and the 2000-character limit is
  // counted after the carriage returns are gone.
  static const struct {
    const char* name;
    std::string text, line;
  } kCases[] = {
      {"empty", "", ""},
      {"CR LF becomes one space", "a\r\nb", "a b"},
      {"only carriage returns", "\r\r\r", ""},
      {"bare line feeds", "x\ny\n", "x y "},
      {"cut at 2000 characters", std::string(2500, 'q'), std::string(2000, 'q')},
      {"carriage returns do not count", std::string(1000, '\r') + std::string(2001, 'w'), std::string(2000, 'w')},
      {"a line feed counts", std::string(1999, 'a') + "\nbc", std::string(1999, 'a') + " "},
      {"characters, not bytes", cyrillic_2000 + "\xE2\x82\xAC", cyrillic_2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    append_shell_log(tmp.path(), c.text);
    EXPECT_EQ(only_line(tmp.path() / "logs" / "desktop-shell.log"), c.line);
  }
}

TEST(ShellLog, CreatesMissingFoldersAndAppends) {
  TempDir tmp;
  fs::path project = tmp.path() / "new" / "project";
  append_shell_log(project, "one");
  append_shell_log(project, "two");
  std::string all = read_file(project / "logs" / "desktop-shell.log");
  EXPECT_TRUE(std::regex_match(all, std::regex("\\d\\d:\\d\\d:\\d\\d one\n\\d\\d:\\d\\d:\\d\\d two\n")));
}

TEST(ShellLog, RotatesOnlyAboveAMillionBytes) {
  static const struct {
    std::uintmax_t size;
    bool rotated;
  } kCases[] = {{1'000'000, false}, {1'000'001, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    TempDir tmp;
    fs::path logs = tmp.path() / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "desktop-shell.log.1") << "older";
    // A log of exactly 1,000,000 bytes is appended to; one byte more makes the old log replace
    // desktop-shell.log.1 and the new line start a fresh file.
    std::ofstream(logs / "desktop-shell.log", std::ios::binary) << std::string(c.size, 'x');
    append_shell_log(tmp.path(), "next");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(logs / "desktop-shell.log.1"), c.size);
      EXPECT_EQ(only_line(logs / "desktop-shell.log"), "next");
    } else {
      EXPECT_EQ(read_file(logs / "desktop-shell.log.1"), "older");
      EXPECT_GT(fs::file_size(logs / "desktop-shell.log"), c.size);
    }
  }
}

TEST(ShellLog, UnwritableProjectIsSilent) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "file";
  std::ofstream(blocker) << "";
  append_shell_log(blocker / "project", "nothing");  // a file where a folder should be
  EXPECT_FALSE(fs::exists(blocker / "project"));
  // Root ignores the permission bits, so the read-only case runs only for other users; 0500 leaves
  // the owner read and search but no write.
  if (geteuid() != 0) {
    fs::path ro = tmp.path() / "ro";
    fs::create_directories(ro);
    chmod(ro.c_str(), 0500);
    append_shell_log(ro, "nothing");
    EXPECT_FALSE(fs::exists(ro / "logs"));
  }
}

}  // namespace
}  // namespace vorq
