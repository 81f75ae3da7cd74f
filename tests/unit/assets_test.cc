/*
 * Checks the embedded asset set against the files under the source tree's ui folder. Each listed
 * path must be served with its MIME type and the file's exact bytes, and the set must hold exactly
 * the listed paths. Page addresses with a query, a fragment, no leading slash or an empty path
 * must resolve as shown. The set must carry three script hashes in quoted sha256 form, and a set
 * built from broken streams must serve nothing. All tests share one lazily built AssetSet through
 * assets().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "app_context.h"

namespace vorq {
namespace {

// Joins the path onto VORQ_SOURCE_DIR + "/ui", so "/index.html" reads ".../ui/index.html"; a
// missing file records a test failure and gives an empty string instead of aborting.
std::string source_file(std::string_view path) {
  std::ifstream in(std::string(VORQ_SOURCE_DIR) + "/ui" + std::string(path), std::ios::binary);
  EXPECT_TRUE(in) << "missing in the source tree: " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The function-local static runs embedded_assets() once, on first use, and every test reads that
// same set.
const AssetSet& assets() {
  static const AssetSet set = embedded_assets();
  return set;
}

// The single list of expected paths and types: HoldsExactlyTheFourteen compares the whole set with
// it, so an asset added to the build needs a row here.
static const struct {
  const char* path;
  const char* mime;
} kAssets[] = {
    {"/index.html", "text/html"},
    {"/splash.js", "text/javascript"},
    {"/splash.css", "text/css"},
    {"/logs.html", "text/html"},
    {"/logs.js", "text/javascript"},
    {"/logs.css", "text/css"},
    {"/bridge.js", "text/javascript"},
    {"/assets/logo.png", "image/png"},
    {"/assets/mascot/rig-body.webp", "image/webp"},
    {"/assets/mascot/rig-eye-left.webp", "image/webp"},
    {"/assets/mascot/rig-eye-right.webp", "image/webp"},
    {"/assets/mascot/rig-visor-mask.png", "image/png"},
    {"/assets/fonts/inter-variable-latin.woff2", "font/woff2"},
    {"/assets/fonts/inter-OFL.txt", "text/plain"},
};

TEST(Assets, EveryPathIsServedWithTheExactBytesOfItsFile) {
  for (const auto& a : kAssets) {
    SCOPED_TRACE(a.path);
    auto got = assets().get(a.path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->mime, a.mime);
    const std::string want = source_file(a.path);
    // An empty source file would otherwise match an empty served body.
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(got->bytes == want) << "served " << got->bytes.size() << " bytes, file has " << want.size();
  }
}

TEST(Assets, HoldsExactlyTheFourteen) {
  auto paths = assets().paths();
  std::vector<std::string> have(paths.begin(), paths.end());
  std::vector<std::string> want;
  for (const auto& a : kAssets) want.emplace_back(a.path);
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(have, want);
}

// Lookup drops a query or fragment and maps "" and "/" to the index page, but it is case-sensitive
// and serves no directory.
TEST(Assets, PageAddressesFindTheirAsset) {
  static const struct {
    const char* asked;
    const char* served;  // nullptr: not found
  } kCases[] = {
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html?flow=1", "/index.html"},
      {"/splash.css#end", "/splash.css"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/logo.png", "/assets/logo.png"},
      {"/missing.html", nullptr},
      {"/src/logo.svg", nullptr},
      {"/assets/README.md", nullptr},
      {"/assets/", nullptr},
      {"/INDEX.HTML", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    auto got = assets().get(c.asked);
    if (!c.served) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->bytes == source_file(c.served));
  }
}

TEST(Assets, CarriesTheHashesOfTheThreeScripts) {
  const auto& hashes = assets().script_hashes();
  ASSERT_EQ(hashes.size(), 3u);
  // 43 base64 characters plus one '=' encode a 32-byte digest.
  const std::regex form("'sha256-[A-Za-z0-9+/]{43}='");
  for (auto h : hashes) EXPECT_TRUE(std::regex_match(std::string(h), form)) << h;
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_NE(hashes[1], hashes[2]);
}

// Garbage bytes and a zero-length stream must both make get return nothing.
TEST(Assets, ABrokenStreamIsNotServed) {
  static const std::uint8_t kGarbage[] = {0xff, 0x00, 0x13, 0x37};
  static const std::uint8_t kEmpty[] = {0};
  AssetSet set({{"/bad.js", "text/javascript", kGarbage, sizeof kGarbage},
                {"/cut.js", "text/javascript", kEmpty, 0}},
               {});
  EXPECT_FALSE(set.get("/bad.js").has_value());
  EXPECT_FALSE(set.get("/cut.js").has_value());
}

}  // namespace
}  // namespace vorq
