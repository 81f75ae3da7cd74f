// Choosing the offer of a release feed for the running version, tying the
// offered version to the signed archive, and the download's deadline.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json_read.h"
#include "platform/updater.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace vorq::platform {
namespace {

using nlohmann::json;

// notes is set only when notes_present is true, so a null notes value can be told apart from a
// feed with no notes key.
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
  // Under semver order, 1.0.3-rc.1 ranks below 1.0.3, so it gives no offer, while 1.0.4-rc.1 ranks
  // above it. Build metadata is ignored, so 1.0.3+build.7 counts as equal.
  const SemVer current = *parse_semver("1.0.3");
  json no_linux = feed("1.0.4");
  no_linux["platforms"].erase("linux-x86_64");
  json http = feed("1.0.4");
  http["platforms"]["linux-x86_64"]["url"] = "http://vorqagent.example/downloads/v.tar.gz";
  json no_signature = feed("1.0.4");
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  // An older feed with no linux entry gives "none" and not an error. This means the version is
  // compared before the platform entry is looked up.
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
    // The outer result fails only for a feed that cannot be read; inside it, an empty optional
    // means nothing newer is on offer.
    auto offer = choose_offer(c.feed, current, kUpdatePlatform);
    const std::string expect = c.expect;
    if (expect == "none") {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_FALSE(*offer);
    } else if (expect == "offer") {
      ASSERT_TRUE(offer) << offer.error();
      ASSERT_TRUE(*offer);
      EXPECT_EQ((*offer)->version, c.feed["version"].get<std::string>());
      // Every offer case expects the linux-x86_64 entry's url and signature, so kUpdatePlatform
      // names that entry where these tests run.
      EXPECT_EQ((*offer)->url, "https://vorqagent.example/downloads/v.tar.gz");
      EXPECT_EQ((*offer)->signature, "sig");
      // Notes that are absent, null or not text all come out as no notes.
      EXPECT_EQ((*offer)->notes, c.notes);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(expect), std::string::npos) << offer.error();
    }
  }
}

std::string updater_fixture(const std::string& name) {
  return vorq::testing::read_file(std::string(VORQ_SOURCE_DIR) + "/tests/updater/" + name);
}

MinisignKey test_key() {
  const std::string pub = updater_fixture("test-key.pub");
  // sodium_base64_ENCODED_LEN includes the terminating NUL that sodium_bin2base64 writes, and the
  // resize below drops it before parsing.
  std::string b64(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pub.data()), pub.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  auto key = parse_minisign_key(b64);
  EXPECT_TRUE(key) << key.error();
  // When parsing fails, the failure is already recorded; an empty key lets the test run on, and
  // the checks after it fail too.
  return key.value_or(MinisignKey{});
}

// The signature file with its trusted comment line replaced (and its global
// signature left as it was).
std::string with_trusted_comment(const std::string& file, const std::string& comment) {
  std::stringstream in(file);
  std::string out;
  int n = 0;
  // Line index 2 is replaced, which is the third line, the trusted comment; the other lines pass
  // through unchanged. Each line gets back the newline that getline removed.
  for (std::string line; std::getline(in, line); ++n) out += (n == 2 ? "trusted comment: " + comment : line) + "\n";
  return out;
}

TEST(UpdateFeedTest, OnlyASignatureNamingTheOfferedVersionsArchiveIsInstalled) {
  // Every fixture signs the same bytes with the tests' key; only what the
  // trusted comment names differs (tests/updater/release*.minisig, made by
  // the signing tool from files of those names).
  const std::string archive = updater_fixture("signed.txt");
  const std::string older = updater_fixture("release-1.0.2.packaged.minisig");
  struct Case {
    const char* name;
    std::string signature;
    const char* version;
    const char* refusal;  // nullptr: accepted
  };
  // A signature is accepted only when its file name equals the archive name built from the full
  // offered version, build metadata included. Any suffix such as .part is refused.
  const Case cases[] = {
      {"the name scripts/package signs", updater_fixture("release-1.0.4.packaged.minisig"), "1.0.4", nullptr},
      {"the signing tool's default comment", updater_fixture("release-1.0.4.default.minisig"), "1.0.4", nullptr},
      {"a legacy signature", updater_fixture("release-1.0.4.legacy.minisig"), "1.0.4", nullptr},
      {"an older release offered as newer", older, "1.0.4",
       "The update's signature is for vorqagent-1.0.2-linux-x86_64.tar.gz, not for version 1.0.4."},
      {"an older legacy signature offered as newer", updater_fixture("release-1.0.2.legacy.minisig"), "1.0.4",
       "The update's signature is for vorqagent-1.0.2-linux-x86_64.tar.gz, not for version 1.0.4."},
      {"the offered version with other build metadata", updater_fixture("release-1.0.4.packaged.minisig"),
       "1.0.4+build.7", "The update's signature is for vorqagent-1.0.4-linux-x86_64.tar.gz, not for version 1.0.4+build.7."},
      {"a name that only begins with the archive's", updater_fixture("release-1.0.4-part.minisig"), "1.0.4",
       "The update's signature is for vorqagent-1.0.4-linux-x86_64.tar.gz.part, not for version 1.0.4."},
      {"a trusted comment without a file", updater_fixture("release.no-file.minisig"), "1.0.4",
       "The update's signature does not name the release it belongs to."},
      {"an older release's comment changed to the offered version",
       with_trusted_comment(older, "vorqagent-1.0.4-linux-x86_64.tar.gz"), "1.0.4",
       "The update's signature has a trusted comment that does not verify."},
      {"an older release's comment with the offered version added",
       with_trusted_comment(older, "vorqagent-1.0.2-linux-x86_64.tar.gz file:vorqagent-1.0.4-linux-x86_64.tar.gz"),
       "1.0.4", "The update's signature has a trusted comment that does not verify."},
  };
  const MinisignKey key = test_key();
  vorq::testing::TempDir dir;
  const std::filesystem::path install = dir.path() / "vorq";
  std::filesystem::create_directories(install);
  std::ofstream(install / "vorqagent") << "the running version";
  // The install directory holds a program file with known contents, so a refusal can be checked to
  // have left it unchanged.
  const Updater updater{.key = key, .install_dir = install, .program = "vorqagent"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case offers its own version and signature against the same archive bytes.
    const UpdateOffer offer{c.version, std::nullopt, "https://vorqagent.example/downloads/a.tar.gz", c.signature};
    Status verified = verify_release(key, offer, archive);
    if (!c.refusal) {
      EXPECT_TRUE(verified) << verified.error();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.refusal);
    // Installing checks again, before anything of the running version moves.
    Status installed = install_update(updater, offer, archive);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.refusal);
    // After a refusal the program file is unchanged and the directory holds only the install
    // directory, so no temporary or backup file is left beside it.
    EXPECT_EQ(vorq::testing::read_file((install / "vorqagent").string()), "the running version");
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{install});
  }
}

TEST(UpdateFeedTest, ADownloadEndsAtItsDeadlineHoweverSteadilyItTrickles) {
  // The body comes one byte every 10 ms: slower than the stall rate, but the
  // stall rule waits out its whole limit (30 s here) first; the deadline is 1 s.
  const std::string body(300, 'x');
  vorq::testing::TestService trickling(
      {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body, std::chrono::milliseconds(10)});
  vorq::testing::TestService prompt({"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body});
  const auto url = [](const vorq::testing::TestService& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/vorqagent-1.0.4-linux-x86_64.tar.gz";
  };
  // https_only starts out false so that the plain-http test services can be reached; the deadline
  // is 1 s and the stall limit 30 s.
  HttpLimits limits{std::chrono::seconds(30), false, kMaxArchiveBytes, std::chrono::seconds(1), false};

  // 300 bytes at 10 ms each take about 3 s, which is past the 1 s deadline, so the download is
  // cut. The error names the URL and the deadline.
  auto cut = https_get(url(trickling), limits);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), url(trickling) + " did not finish within 1 second.");

  auto whole = https_get(url(prompt), limits);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, body);

  // Only these tests speak plain http.
  limits.https_only = true;
  // The same prompt service is refused once https_only is set, because its URL is http.
  EXPECT_FALSE(https_get(url(prompt), limits));
}

}  // namespace
}  // namespace vorq::platform
