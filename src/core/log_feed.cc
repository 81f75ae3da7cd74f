#include "core/log_feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/text.h"

namespace vorq {
namespace {

// Byte length of the Unicode white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  auto ends = [&](std::string_view tail) { return s.ends_with(tail); };
  if (ends("\xC2\x85") || ends("\xC2\xA0")) return 2;  // next line, no-break space
  if (ends("\xE1\x9A\x80") || ends("\xE3\x80\x80") || ends("\xE2\x81\x9F")) return 3;
  if (s.size() >= 3 && s[s.size() - 3] == '\xE2' && s[s.size() - 2] == '\x80') {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// At most `n` bytes of `s`, not ending inside a UTF-8 sequence.
std::string_view utf8_safe_head(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A non-negative integer member, or nothing (missing, negative, fractional,
// not a number).
std::optional<std::uint64_t> cursor_member(const nlohmann::json& arg, std::string_view name) {
  auto it = arg.find(name);
  if (it == arg.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

LogChunk read_log_chunk(const std::filesystem::path& file, std::optional<std::uint64_t> cursor,
                        bool drop_partial_first) {
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) size = 0;
  std::uint64_t start = cursor ? std::min(*cursor, size) : (size > kLogFirstReadBytes ? size - kLogFirstReadBytes : 0);

  LogChunk chunk;
  chunk.cursor = start;
  if (start >= size) return chunk;

  // Close-on-exec: a desktop host started while this read runs must not
  // inherit the log's descriptor.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return chunk;
  // One byte before the start tells whether the cursor sits at the start of
  // a line; it does not after an over-long line was cut below.
  const std::uint64_t from = cursor && start > 0 ? start - 1 : start;
  std::string bytes(static_cast<std::size_t>(std::min(size - from, kLogReadCapBytes + (start - from))), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error part-way keeps what was read
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  if (got <= start - from) return chunk;
  const bool mid_line = start > from && bytes[0] != '\n';
  bytes.erase(0, static_cast<std::size_t>(start - from));
  const bool full_read = bytes.size() == kLogReadCapBytes;

  // What follows the last line feed is a line still being written; a later
  // call reads it again once it is whole.
  std::size_t last_lf = bytes.rfind('\n');
  if (last_lf == std::string::npos) {
    if (mid_line) {
      // The rest of a line already shown cut: passed over.
      chunk.cursor = start + bytes.size();
    } else if (full_read) {
      // A line longer than one read (or a hole of zeros) would otherwise
      // stop the feed for good: show its beginning, marked, and move on.
      std::string shown = to_valid_utf8(utf8_safe_head(bytes, kLogCutLineBytes));
      chunk.lines.push_back(std::string(trim_end(shown)) + std::string(kLogCutMarker));
      chunk.cursor = start + bytes.size();
    }
    return chunk;
  }
  chunk.cursor = start + last_lf + 1;

  std::string_view whole(bytes.data(), last_lf + 1);
  if ((drop_partial_first && start > 0) || mid_line) whole.remove_prefix(whole.find('\n') + 1);

  std::string text = to_valid_utf8(whole);
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = trim_end(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (lines.size() > kLogLineCap) lines.erase(lines.begin(), lines.end() - kLogLineCap);
  chunk.lines = std::move(lines);
  return chunk;
}

LogChunk read_log_source(const std::filesystem::path& file, std::optional<std::uint64_t> cursor,
                         bool drop_partial_first) {
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec || !cursor || *cursor <= size) return read_log_chunk(file, cursor, drop_partial_first);
  // The file is shorter than the cursor: it was replaced. Its predecessor,
  // renamed to `.1` by the rotation, still holds the lines after the cursor;
  // they come first, then the new file from its beginning.
  std::filesystem::path rotated = file;
  rotated += ".1";
  LogChunk old = read_log_chunk(rotated, cursor, false);
  if (old.cursor < *cursor) old.lines.clear();  // not the file the cursor was in
  LogChunk chunk = read_log_chunk(file, 0, false);
  old.lines.insert(old.lines.end(), std::make_move_iterator(chunk.lines.begin()),
                   std::make_move_iterator(chunk.lines.end()));
  if (old.lines.size() > kLogLineCap) old.lines.erase(old.lines.begin(), old.lines.end() - kLogLineCap);
  chunk.lines = std::move(old.lines);
  return chunk;
}

nlohmann::json tail_logs_task(const std::filesystem::path& project_dir, const nlohmann::json& arg) {
  const bool first = !arg.is_object();
  const std::filesystem::path dir = project_dir / "logs";
  nlohmann::json cursor = nlohmann::json::object();
  nlohmann::json lines = nlohmann::json::array();
  for (const LogSource& source : kLogSources) {
    std::optional<std::uint64_t> from = first ? std::nullopt : cursor_member(arg, source.name);
    LogChunk chunk = read_log_source(dir / source.file, from, first);
    cursor[std::string(source.name)] = chunk.cursor;
    for (std::string& line : chunk.lines) lines.push_back({{"s", source.name}, {"t", std::move(line)}});
  }
  // A path need not be UTF-8 on this system; JSON text must be.
  std::string file = to_valid_utf8((dir / kLogSources[0].file).string());
  return {{"cursor", std::move(cursor)}, {"file", std::move(file)}, {"first", first}, {"lines", std::move(lines)}};
}

}  // namespace vorq
