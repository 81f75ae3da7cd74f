/*
 * Drives tail_logs_task on a temporary root whose logs folder holds up to three sources: backend,
 * api and desktop. Each answer gives lines tagged by source, a byte cursor per source, the backend
 * file's path and whether this was a first load. The caller feeds each answer's cursor into the
 * next call. A cursor counts the bytes of whole lines consumed, so a partial last line is held
 * back until its line feed arrives. The cases cover read sizes, rotation to a .1 file, over-long
 * lines and text that is not UTF-8.
 */
#include "core/log_feed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/temp_dir.h"

namespace vorq {
namespace {

using json = nlohmann::json;
using testing::TempDir;

// Owns a temporary root whose logs subfolder holds the source files. write creates the folder and
// replaces a file, while append relies on an earlier write having made the folder. tail passes the
// root, not logs(), as tail_logs_task is called elsewhere too.
struct LogsFolder {
  TempDir tmp;
  fs::path logs() const { return tmp.path() / "logs"; }
  fs::path file(std::string_view name) const { return logs() / name; }
  void write(std::string_view name, const std::string& bytes) const {
    fs::create_directories(logs());
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  void append(std::string_view name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary | std::ios::app) << bytes;
  }
  json tail(const json& arg) const { return tail_logs_task(tmp.path(), arg); }
};

// Collects the text of each line tagged with the given source, in answer order, leaving out the
// other sources' lines.
std::vector<std::string> texts(const json& answer, std::string_view source) {
  std::vector<std::string> out;
  for (const auto& line : answer["lines"])
    if (line["s"] == source) out.push_back(line["t"].get<std::string>());
  return out;
}

// Lines "000000xxx...x" of `width` bytes each, line feed included.
std::string numbered_lines(int count, std::size_t width) {
  std::string out;
  char number[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(number, sizeof number, "%06d", i);
    std::string line(number);
    // resize pads the six digits with x up to width - 1, so with width 399 a line is the number,
    // 392 x and a line feed.
    line.resize(width - 1, 'x');
    out += line + '\n';
  }
  return out;
}

std::string numbered(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "%06d", i);
  return number;
}

// Lines l1 to lN, counted from one, so the 3,000-line test can tell which end of the file was
// kept.
std::string many_short_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// One call on the backend log: its content (none: the file does not exist),
// the argument, and what that source must answer.
TEST(TailLogs, ReadsWholeNewLinesOfOneSource) {
  // Each cursor counts every byte consumed, including CR, line feeds and skipped blank lines. So
  // "a\r\n\r\n   \r\nb\r\n" is 3 + 2 + 5 + 3 = 13 bytes, and the Unicode white space case is 9 + 5
  // = 14.
  static const struct {
    const char* name;
    std::optional<std::string> content;
    const char* arg;  // JSON text
    std::vector<std::string> lines;
    std::uint64_t cursor;
  } kCases[] = {
      {"first load of a small file reads it all", "a\nb\n", "null", {"a", "b"}, 4},
      {"a cursor inside the file reads what follows", "a\nb\nc\n", R"({"backend":2})", {"b", "c"}, 6},
      {"a partial last line waits for its line feed", "a\nb", R"({"backend":0})", {"a"}, 2},
      {"text without any line feed consumes nothing", "abc", R"({"backend":0})", {}, 0},
      {"CR LF endings and blank lines", "a\r\n\r\n   \r\nb\r\n", R"({"backend":0})", {"a", "b"}, 13},
      {"trailing white space goes, the indent stays", "  at frame()  \t\n", "null", {"  at frame()"}, 16},
      {"a line of Unicode white space is skipped", "\xE3\x80\x80\xC2\xA0\xE2\x80\x83\nx\xE2\x80\xAF\n", "null", {"x"}, 14},
      {"invalid UTF-8 becomes replacement characters", "ok \xFF end\ncaf\xC3\n", "null",
       {"ok \xEF\xBF\xBD end", "caf\xEF\xBF\xBD"}, 14},
      // Replaced by a shorter file (and no rotated file): the new one is read
      // from its beginning, not from its size.
      {"a cursor past the end of a shrunk file reads it from its beginning", "new\n", R"({"backend":1000})", {"new"},
       4},
      {"a cursor at the end reads nothing", "a\n", R"({"backend":2})", {}, 2},
      {"a missing file gives nothing and cursor 0", std::nullopt, "null", {}, 0},
      {"a missing file keeps no stale cursor", std::nullopt, R"({"backend":50})", {}, 0},
      {"an empty file", "", R"({"backend":0})", {}, 0},
      // Invalid cursors count as missing: the source is read from its last
      // 600,000 bytes, which here is the whole file, not from byte 2.
      {"a negative cursor counts as missing", "a\nb\n", R"({"backend":-2})", {"a", "b"}, 4},
      {"a fractional cursor counts as missing", "a\nb\n", R"({"backend":2.5})", {"a", "b"}, 4},
      {"a float cursor counts as missing", "a\nb\n", R"({"backend":2.0})", {"a", "b"}, 4},
      {"a text cursor counts as missing", "a\nb\n", R"({"backend":"2"})", {"a", "b"}, 4},
      {"a null cursor counts as missing", "a\nb\n", R"({"backend":null})", {"a", "b"}, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogsFolder f;
    if (c.content) f.write("launcher-backend.log", *c.content);
    json answer = f.tail(json::parse(c.arg));
    EXPECT_EQ(texts(answer, "backend"), c.lines);
    EXPECT_EQ(answer["cursor"]["backend"], c.cursor);
  }
}

// The 3,000 lines take 16,893 bytes, well under the first read, so all of them are read. The
// answer keeps only l1001 to l3000, yet the cursor reaches the end, so the dropped 1,000 lines are
// never sent.
TEST(TailLogs, KeepsTheNewestTwoThousandLinesButConsumesAll) {
  LogsFolder f;
  std::string content = many_short_lines(3000);
  f.write("launcher-backend.log", content);
  json answer = f.tail(json{{"backend", 0}});
  auto lines = texts(answer, "backend");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "l1001");
  EXPECT_EQ(lines.back(), "l3000");
  EXPECT_EQ(answer["cursor"]["backend"], content.size());
}

// 2,507 lines of 399 bytes: the last 600,000 bytes begin inside line 1,003.
struct LargeLog : ::testing::Test {
  static constexpr std::size_t kWidth = 399;
  static constexpr int kCount = 2507;
  LogsFolder f;
  std::string content = numbered_lines(kCount, kWidth);
  void SetUp() override {
    f.write("launcher-backend.log", content);
    ASSERT_NE(content[content.size() - kLogFirstReadBytes - 1], '\n');
  }
};

TEST_F(LargeLog, FirstLoadStartsAfterTheLineCutByTheStart) {
  json answer = f.tail(nullptr);
  auto lines = texts(answer, "backend");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with(numbered(1004))) << lines.front().substr(0, 6);
  EXPECT_TRUE(lines.back().starts_with(numbered(kCount - 1)));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kCount - 1004));
  EXPECT_EQ(answer["cursor"]["backend"], content.size());
  EXPECT_EQ(answer["first"], true);
}

TEST_F(LargeLog, ACursorObjectWithoutTheSourceKeepsTheCutLine) {
  json answer = f.tail(json{{"api", 0}});
  auto lines = texts(answer, "backend");
  ASSERT_FALSE(lines.empty());
  // The tail of line 1,003, as read from 600,000 bytes before the end.
  std::string line_1003 = numbered(1003) + std::string(kWidth - 7, 'x');
  EXPECT_TRUE(line_1003.ends_with(lines.front()));
  EXPECT_LT(lines.front().size(), line_1003.size());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kCount - 1003));
  EXPECT_EQ(answer["first"], false);
}

TEST(TailLogs, CatchesUpFourMillionBytesAtATime) {
  LogsFolder f;
  constexpr std::size_t kWidth = 999;  // does not divide 4,000,000
  std::string content = numbered_lines(5006, kWidth);
  f.write("launcher-backend.log", content);

  json first = f.tail(json{{"backend", 0}});
  std::uint64_t cursor = first["cursor"]["backend"];
  EXPECT_EQ(cursor, 4004u * kWidth);  // the last line feed within 4,000,000 bytes
  auto lines = texts(first, "backend");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_TRUE(lines.back().starts_with(numbered(4003)));

  json second = f.tail(first["cursor"]);
  lines = texts(second, "backend");
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_TRUE(lines.front().starts_with(numbered(4004)));
  EXPECT_EQ(second["cursor"]["backend"], content.size());
}

// The cursor stops before "10:00:01 tw", so the second call reads nothing and returns the same
// cursor. Once "o\n" arrives, the whole line is read from its start, and the new partial "10:00:02
// thr" waits in turn.
TEST(TailLogs, DeliversAPartialLineOnceWhenItsLineFeedArrives) {
  LogsFolder f;
  f.write("desktop-shell.log", "10:00:00 one\n10:00:01 tw");
  json a = f.tail(nullptr);
  EXPECT_EQ(texts(a, "desktop"), std::vector<std::string>{"10:00:00 one"});

  json b = f.tail(a["cursor"]);
  EXPECT_TRUE(texts(b, "desktop").empty());
  EXPECT_EQ(b["cursor"], a["cursor"]);

  f.append("desktop-shell.log", "o\n10:00:02 thr");
  json c = f.tail(b["cursor"]);
  EXPECT_EQ(texts(c, "desktop"), std::vector<std::string>{"10:00:01 two"});
}

// The cursor is 100. The old file grows to 118 bytes and becomes .1, and the new 7-byte file is
// shorter than the cursor. So the call reads .1 from byte 100 to its end first, then the new file
// from 0, and the cursor becomes 7.
TEST(TailLogs, ARotatedFileIsFinishedThenTheNewOneReadFromItsBeginning) {
  LogsFolder f;
  f.write("desktop-shell.log", std::string(99, 'o') + "\n");
  json a = f.tail(nullptr);
  ASSERT_EQ(a["cursor"]["desktop"], 100);

  // Two more lines, then moved aside; the new file is shorter than the cursor.
  f.append("desktop-shell.log", "late one\nlate two\n");
  fs::rename(f.file("desktop-shell.log"), f.file("desktop-shell.log.1"));
  f.write("desktop-shell.log", "before\n");
  json b = f.tail(a["cursor"]);
  EXPECT_EQ(texts(b, "desktop"), (std::vector<std::string>{"late one", "late two", "before"}));
  EXPECT_EQ(b["cursor"]["desktop"], 7);

  f.append("desktop-shell.log", "after\n");
  json c = f.tail(b["cursor"]);
  EXPECT_EQ(texts(c, "desktop"), std::vector<std::string>{"after"});
  EXPECT_EQ(c["cursor"]["desktop"], 13);
}

// Twenty rotations by rename, each while the viewer polls between them, as
// the shell log rotates: every line arrives once, in order, none cut.
TEST(TailLogs, TwentyRotationsLoseNoLine) {
  LogsFolder f;
  f.write("desktop-shell.log", "");
  json cursor = f.tail(nullptr)["cursor"];
  std::vector<std::string> seen, written;
  int n = 0;
  for (int rotation = 0; rotation < 20; ++rotation) {
    for (int i = 0; i < 51; ++i) {
      written.push_back("line " + numbered(n++) + std::string(40, 'x'));
      f.append("desktop-shell.log", written.back() + "\n");
      // The viewer polls now and then, not after every line.
      if (i == 25) {
        json answer = f.tail(cursor);
        for (auto& t : texts(answer, "desktop")) seen.push_back(t);
        cursor = answer["cursor"];
      }
    }
    // Each new file's first line is 34 bytes, while the cursor already stands past 1,300 bytes of
    // the old file. So every rotation meets the shorter-than-cursor case, and the call must finish
    // the 25 unread lines in .1 before reading the new file.
    fs::rename(f.file("desktop-shell.log"), f.file("desktop-shell.log.1"));
    f.write("desktop-shell.log", "");
    // Lines written to the new file before the viewer's next call.
    written.push_back("line " + numbered(n++) + " first of the new file");
    f.append("desktop-shell.log", written.back() + "\n");
    json answer = f.tail(cursor);
    for (auto& t : texts(answer, "desktop")) seen.push_back(t);
    cursor = answer["cursor"];
  }
  EXPECT_EQ(seen, written);
}

// A line longer than one read, or a hole of zeros, would stop the feed for
// good: it is shown cut once, marked, and the lines after it follow.
TEST(TailLogs, ALineLongerThanOneReadIsShownCutAndTheFeedMovesOn) {
  static const struct {
    const char* name;
    char fill;
  } kCases[] = {{"a long line of text", 'y'}, {"a hole of zeros", '\0'}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogsFolder f;
    f.write("launcher-backend.log", "before\n");
    json cursor = f.tail(nullptr)["cursor"];
    // The kLogReadCapBytes + 1,000,000 fill bytes hold no line feed within the read that starts at
    // byte 7. So the first call shows kLogCutLineBytes of them plus kLogCutMarker, and the cursor
    // moves by one whole read.
    f.append("launcher-backend.log", std::string(kLogReadCapBytes + 1'000'000, c.fill) + "\nafter\n");

    json first = f.tail(cursor);
    auto lines = texts(first, "backend");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(kLogCutMarker));
    EXPECT_EQ(lines[0].size(), kLogCutLineBytes + kLogCutMarker.size());
    EXPECT_EQ(first["cursor"]["backend"], 7 + kLogReadCapBytes);

    // The rest of the cut line is passed over, not shown as a line.
    json second = f.tail(first["cursor"]);
    EXPECT_EQ(texts(second, "backend"), std::vector<std::string>{"after"});
    // The second call skips the 1,000,000 remaining fill bytes and their line feed (1,000,001
    // bytes) before reading "after\n" (6 bytes).
    EXPECT_EQ(second["cursor"]["backend"], 7 + kLogReadCapBytes + 1'000'001 + 6);
  }
}

// With no file the api cursor is 0, so when the file appears the next call reads it from its first
// byte.
TEST(TailLogs, AFileThatAppearsLaterIsReadFromItsBeginning) {
  LogsFolder f;
  json a = f.tail(nullptr);
  EXPECT_EQ(a["cursor"]["api"], 0);
  f.write("launcher-dashboard.log", "[03/Nov/2026 17:22:16] GET /\n");
  json b = f.tail(a["cursor"]);
  EXPECT_EQ(texts(b, "api"), std::vector<std::string>{"[03/Nov/2026 17:22:16] GET /"});
}

// Lines come backend first, then api, then desktop, each in file order. The cursors are the file
// sizes 6, 3 and 3, and file names the backend log even though all three sources were read.
TEST(TailLogs, AnswersEverySourceInOrderWithTheBackendPath) {
  LogsFolder f;
  f.write("desktop-shell.log", "d1\n");
  f.write("launcher-dashboard.log", "a1\na2\n");
  f.write("launcher-backend.log", "b1\n");
  json answer = f.tail(nullptr);
  json expected_lines = json::array({
      {{"s", "backend"}, {"t", "b1"}},
      {{"s", "api"}, {"t", "a1"}},
      {{"s", "api"}, {"t", "a2"}},
      {{"s", "desktop"}, {"t", "d1"}},
  });
  EXPECT_EQ(answer["lines"], expected_lines);
  EXPECT_EQ(answer["cursor"], (json{{"api", 6}, {"backend", 3}, {"desktop", 3}}));
  EXPECT_EQ(answer["file"], (f.logs() / "launcher-backend.log").string());
  EXPECT_EQ(answer["first"], true);
  // The page sends the answer's cursor back; it must serialise.
  EXPECT_NO_THROW((void)answer.dump());
}

// Only a JSON object is taken as a cursor; a number, string, array, boolean or null each gives a
// first load.
TEST(TailLogs, AnyArgumentThatIsNotAnObjectIsAFirstLoad) {
  for (const char* arg : {"null", "5", "\"x\"", "[1,2]", "true"}) {
    SCOPED_TRACE(arg);
    LogsFolder f;
    f.write("launcher-backend.log", "a\n");
    json answer = f.tail(json::parse(arg));
    EXPECT_EQ(answer["first"], true);
    EXPECT_EQ(texts(answer, "backend"), std::vector<std::string>{"a"});
  }
}

// The root's name holds a byte that is not valid UTF-8, and the answer's file field carries that
// path. nlohmann's dump throws on invalid UTF-8 by default, so not throwing shows the answer holds
// only valid UTF-8.
TEST(TailLogs, APathThatIsNotUtf8StillGivesValidJson) {
  LogsFolder f;
  fs::path odd = f.tmp.path() / "caf\xE9";
  fs::create_directories(odd / "logs");
  std::ofstream(odd / "logs" / "launcher-backend.log", std::ios::binary) << "x\n";
  json answer = tail_logs_task(odd, nullptr);
  EXPECT_EQ(texts(answer, "backend"), std::vector<std::string>{"x"});
  EXPECT_NO_THROW((void)answer.dump());
}

}  // namespace
}  // namespace vorq
