// The log feed: reads the new lines of the assistant's and the shell's logs
// for the log viewer (features/log_viewer has its window).
//
// The feed keeps no state: the page holds the byte cursors and hands them back
// on every call, so any number of viewers work independently. It only reads
// files that other processes append to, and never fails: a missing or
// unreadable file just gives no lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorq {

struct LogSource {
  std::string_view name;  // the source name the page sees
  std::string_view file;  // in the project folder's `logs` folder
};

// In the order their lines appear in an answer.
inline constexpr LogSource kLogSources[] = {
    {"backend", "launcher-backend.log"},
    {"api", "launcher-dashboard.log"},
    {"desktop", "desktop-shell.log"},
};

// A source without a cursor is read from this far before its end.
inline constexpr std::uint64_t kLogFirstReadBytes = 600'000;
// At most this much of one source is read per call; a viewer that fell
// further behind catches up over several calls.
inline constexpr std::uint64_t kLogReadCapBytes = 4'000'000;
// At most the newest this many lines of one source are answered per call.
inline constexpr std::size_t kLogLineCap = 2'000;

// A line longer than one read is shown as its first this many bytes followed
// by the marker; the rest of it is passed over.
inline constexpr std::size_t kLogCutLineBytes = 65'536;
inline constexpr std::string_view kLogCutMarker = " \u2026 [line cut]";

struct LogChunk {
  std::uint64_t cursor = 0;        // just after the last whole line consumed
  std::vector<std::string> lines;  // valid UTF-8, no line ending, no trailing white space
};

// Reads the whole lines of `file` added after `cursor` (none: the file's last
// kLogFirstReadBytes). A cursor beyond the file's size (the file was rotated
// or truncated) is lowered to the size. `drop_partial_first` drops the text
// up to the first line feed when reading starts past the beginning, because
// that is the tail of a line begun before the start. A cursor that does not
// follow a line feed is inside a line that was shown cut; its rest is skipped.
// A read of kLogReadCapBytes without a line feed gives one cut line.
LogChunk read_log_chunk(const std::filesystem::path& file, std::optional<std::uint64_t> cursor,
                        bool drop_partial_first);

// read_log_chunk, and when the cursor lies beyond the file's end (the file
// was replaced by a rotation), first the lines after the cursor in the
// rotated `<file>.1`, then the new file from its beginning. A file replaced
// and grown past the cursor between two calls cannot be told apart from one
// that only grew: a byte cursor alone does not say which file it points into.
LogChunk read_log_source(const std::filesystem::path& file, std::optional<std::uint64_t> cursor,
                         bool drop_partial_first);

// The answer of `logs:tail`: {cursor, lines, first, file}. `arg` is null or
// the cursor object of the previous answer. Blocking file reads; run it off
// the event-loop thread.
nlohmann::json tail_logs_task(const std::filesystem::path& project_dir, const nlohmann::json& arg);

}  // namespace vorq
