// Small text helpers shared by the shell's readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorq {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Replaces every invalid sequence with U+FFFD, so the text can go into JSON.
std::string to_valid_utf8(std::string_view s);

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// The text without white space (every Unicode White_Space character) at
// either end. Valid UTF-8 in, valid UTF-8 out.
std::string_view trim_white_space(std::string_view s);

// The text without ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) at either end. Any bytes; every other
// character, Unicode spaces among them, is kept.
std::string_view trim_ascii_white_space(std::string_view s);

// A whole number written in ASCII digits with at most one '+' before them, as
// HTTP peers write status codes and lengths: no sign else, no white space, no
// more than 64 bits hold.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

}  // namespace vorq
