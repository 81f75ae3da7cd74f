// Choosing the offer of a release feed for the running version.
#include <gtest/gtest.h>

#include "platform/json_read.h"
#include "platform/updater.h"

namespace vorq::platform {
namespace {

using nlohmann::json;

json feed(const std::string& version, const json& notes = json(), bool notes_present = false) {
  json f = {{"version", version},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://vorqagent.example/downloads/v.tar.gz"}, {"signature", "sig"}}},
              {"windows-x86_64", {{"url", "https://vorqagent.example/downloads/v.exe"}, {"signature", "w"}}}}}};
  if (notes_present) f["notes"] = notes;
  return f;
}

struct FeedCase {
  const char* name;
  json feed;
  const char* expect;  // "none", "offer", or a piece of the failure text
  std::optional<std::string> notes = std::nullopt;
};

TEST(UpdateFeedTest, OffersOnlyAStrictlyNewerVersionForThisPlatform) {
  const SemVer current = *parse_semver("1.0.3");
  json no_linux = feed("1.0.4");
  no_linux["platforms"].erase("linux-x86_64");
  json http = feed("1.0.4");
  http["platforms"]["linux-x86_64"]["url"] = "http://vorqagent.example/downloads/v.tar.gz";
  json no_signature = feed("1.0.4");
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  json old_no_linux = feed("1.0.2");
  old_no_linux["platforms"].erase("linux-x86_64");

  const FeedCase cases[] = {
      {"newer patch", feed("1.0.4"), "offer"},
      {"newer major", feed("2.0.0"), "offer"},
      {"equal", feed("1.0.3"), "none"},
      {"equal but for build metadata", feed("1.0.3+build.7"), "none"},
      {"older", feed("1.0.2"), "none"},
      {"older major", feed("0.9.9"), "none"},
      {"pre-release of the running version", feed("1.0.3-rc.1"), "none"},
      {"pre-release of the next version", feed("1.0.4-rc.1"), "offer"},
      {"invalid version", feed("1.0"), "is not a version"},
      {"version with a leading v", feed("v1.0.4"), "is not a version"},
      {"version not text", json{{"version", 104}}, "names no version"},
      {"missing platform", no_linux, "no entry for linux-x86_64"},
      {"older and missing platform", old_no_linux, "none"},
      {"no platforms", json{{"version", "1.0.4"}}, "lists no platforms"},
      {"download over http", http, "not an https address"},
      {"entry without signature", no_signature, "incomplete"},
      {"not an object", json::array({1, 2}), "not a feed"},
      {"notes absent", feed("1.0.4"), "offer", std::nullopt},
      {"notes null", feed("1.0.4", nullptr, true), "offer", std::nullopt},
      {"notes text", feed("1.0.4", "Faster start.", true), "offer", "Faster start."},
      {"notes not text", feed("1.0.4", 5, true), "offer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = choose_offer(c.feed, current, kUpdatePlatform);
    const std::string expect = c.expect;
    if (expect == "none") {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_FALSE(*offer);
    } else if (expect == "offer") {
      ASSERT_TRUE(offer) << offer.error();
      ASSERT_TRUE(*offer);
      EXPECT_EQ((*offer)->version, c.feed["version"].get<std::string>());
      EXPECT_EQ((*offer)->url, "https://vorqagent.example/downloads/v.tar.gz");
      EXPECT_EQ((*offer)->signature, "sig");
      EXPECT_EQ((*offer)->notes, c.notes);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(expect), std::string::npos) << offer.error();
    }
  }
}

}  // namespace
}  // namespace vorq::platform
