#include "platform/json_read.h"

#include <string>

#include <gtest/gtest.h>

namespace vorq::platform {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJsonLimited, RefusesDeepAndMalformedInputAndKeepsTheRest) {
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } kCases[] = {
      {"limit deep arrays", nested(128), true},
      {"one past the limit", nested(129), false},
      {"100,000 deep", nested(100000), false},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(200, '}');
         return s;
       }(),
       false},
      {"unclosed deep input", std::string(100000, '['), false},
      {"trailing text", "{} x", false},
      {"empty", "", false},
      {"scalar", "\"text\"", true},
      {"10 MB shallow string", "\"" + std::string(10 << 20, 'a') + "\"", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json_limited(c.text).has_value(), c.accepted);
  }
}

TEST(ParseJsonLimited, CountsTheOutermostContainerAsOne) {
  EXPECT_TRUE(parse_json_limited("[[1]]", 2).has_value());
  EXPECT_FALSE(parse_json_limited("[[1]]", 1).has_value());
  EXPECT_TRUE(parse_json_limited("1", 0).has_value());
}

}  // namespace
}  // namespace vorq::platform
