/*
 * Checks the depth-limited JSON parser and the string_at reader. One table fixes which nesting
 * depths, sizes and malformed texts parse_json_limited accepts. A second test pins how its depth
 * argument counts levels. A third fixes that string_at yields text only for a string held under
 * the exact key of an object.
 */
#include "platform/json_read.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorq::platform {
namespace {

// Builds depth opening brackets and then as many closing ones, so nested(3) is "[[[]]]". The
// result is always well formed and exactly depth levels deep.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// With no depth given, 128 levels parse and 129 do not. The 10,485,760-byte string (10 << 20)
// shows that size alone does not refuse a shallow text.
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

// "[[1]]" is two levels deep, so a limit of 2 takes it and 1 refuses it. A scalar holds no
// container, so even a limit of 0 takes it.
TEST(ParseJsonLimited, CountsTheOutermostContainerAsOne) {
  EXPECT_TRUE(parse_json_limited("[[1]]", 2).has_value());
  EXPECT_FALSE(parse_json_limited("[[1]]", 1).has_value());
  EXPECT_TRUE(parse_json_limited("1", 0).has_value());
}

// A key that is missing and one that holds anything but a string are alike
// to the readers of outside JSON; so is every key of a value that is not an
// object.
TEST(StringAt, GivesOnlyTextUnderAnObjectsKey) {
  static const struct {
    const char* name;
    const char* json;
    std::optional<std::string> value;
  } kCases[] = {
      {"text", R"({"k":"v","other":1})", "v"},
      {"empty text", R"({"k":""})", ""},
      {"missing", R"({"other":"v"})", std::nullopt},
      {"a number", R"({"k":1})", std::nullopt},
      {"null", R"({"k":null})", std::nullopt},
      {"an array of text", R"({"k":["v"]})", std::nullopt},
      {"an object", R"({"k":{"k":"v"}})", std::nullopt},
      {"keys compare exactly", R"({"K":"v","k ":"v"})", std::nullopt},
      {"an array", R"(["k","v"])", std::nullopt},
      {"a string", R"("k")", std::nullopt},
      {"null value", "null", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json value = nlohmann::json::parse(c.json);
    const std::string* found = string_at(value, "k");
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
  }
}

}  // namespace
}  // namespace vorq::platform
