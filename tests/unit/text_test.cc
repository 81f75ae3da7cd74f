#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorq {
namespace {

#define R "\xEF\xBF\xBD"

// One replacement character per invalid sequence: a character cut short
// counts once, whatever number of its bytes arrived.
TEST(ToValidUtf8, ReplacesEachInvalidSequenceOnce) {
  static const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"valid text is kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"four-byte character cut after three bytes", "a\xF0\x9F\x98z", "a" R "z"},
      {"three-byte character cut after two bytes, at the end", "a\xE2\x82", "a" R},
      {"two-byte lead alone", "caf\xC3", "caf" R},
      {"stray continuation bytes each count", "\x80\x80", R R},
      {"bytes that never start a character", "\xFF\xC0\xF5", R R R},
      {"overlong form: lead and each byte after it", "\xE0\x80\x80", R R R},
      {"surrogate: lead and each byte after it", "\xED\xA0\x80", R R R},
      {"above U+10FFFF: lead and each byte after it", "\xF4\x90\x80\x80", R R R R},
      {"cut character followed by a valid one", "\xE2\x82\xC3\xA9", R "\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

#undef R

// Status codes and lengths from a peer: only plain digits count; a sign, white
// space or a number beyond 64 bits is no number at all.
TEST(ParseDecimal, TakesPlainDigitsOnly) {
  static const struct {
    const char* name;
    std::string in;
    std::optional<std::uint64_t> out;
  } kCases[] = {
      {"digits", "200", 200},
      {"zero", "0", 0},
      {"leading zeros", "0016", 16},
      {"one leading plus", "+16", 16},
      {"largest 64-bit number", "18446744073709551615", UINT64_MAX},
      {"one beyond 64 bits", "18446744073709551616", std::nullopt},
      {"twenty nines", "99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"two plus signs", "++16", std::nullopt},
      {"minus", "-16", std::nullopt},
      {"minus zero", "-0", std::nullopt},
      {"leading space", " 16", std::nullopt},
      {"trailing space", "16 ", std::nullopt},
      {"space after the plus", "+ 16", std::nullopt},
      {"letter after digits", "16a", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"NUL inside", std::string{'1', '\0', '6'}, std::nullopt},
      {"full-width digits", "\xEF\xBC\x91\xEF\xBC\x96", std::nullopt},
      {"a million digits", std::string(1'000'000, '9'), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_decimal(c.in), c.out);
  }
}

// The two trims differ only in what counts as white space: every Unicode
// White_Space character, or the six ASCII ones. Neither looks past a byte
// that is not white space, valid UTF-8 or not.
TEST(TrimWhiteSpace, UnicodeOrAsciiOnly) {
  static const struct {
    const char* name;
    std::string_view text, unicode, ascii;
  } kCases[] = {
      {"ASCII white space at both ends", " \t\r\n a b \t\r\n", "a b", "a b"},
      {"vertical tab and form feed", "\v\fx\v\f", "x", "x"},
      {"nothing but white space", " \t\n", "", ""},
      {"empty", "", "", ""},
      {"no-break spaces", "\xC2\xA0x\xC2\xA0", "x", "\xC2\xA0x\xC2\xA0"},
      {"next line and ideographic space", "\xC2\x85x\xE3\x80\x80", "x", "\xC2\x85x\xE3\x80\x80"},
      {"a separator control is not white space", "\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F"},
      {"invalid bytes stop both", "\xFF x \x85", "\xFF x \x85", "\xFF x \x85"},
      {"a NUL byte is kept", std::string_view(" \0x\0 ", 5), std::string_view("\0x\0", 3),
       std::string_view("\0x\0", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.unicode);
    EXPECT_EQ(trim_ascii_white_space(c.text), c.ascii);
  }
}

}  // namespace
}  // namespace vorq
