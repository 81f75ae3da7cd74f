#include "core/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorq
