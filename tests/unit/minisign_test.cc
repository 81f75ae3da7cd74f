// Signatures made by the minisign program itself (tests/updater/), checked
// against the configured form of the key.
#include "platform/minisign.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/read_file.h"

namespace vorq::platform {
namespace {

// Reads a fixture from tests/updater under the source tree given by VORQ_SOURCE_DIR, so the tests
// do not depend on the working directory.
std::string fixture(const std::string& name) {
  return vorq::testing::read_file(std::string(VORQ_SOURCE_DIR) + "/tests/updater/" + name);
}

// sodium_base64_ENCODED_LEN counts a terminating NUL, so the buffer is one byte longer than the
// text; for 3 input bytes it is 5, and the resize leaves the 4 base64 characters.
std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A buffer of text.size() bytes always holds the decoded bytes, since base64 never decodes to more
// bytes than it has characters; len receives the real count. A decode error is recorded as a
// non-fatal test failure rather than stopping the case.
std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// getline splits on '\n' and drops it, but a '\r' stays in the line; a final newline adds no empty
// line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Every line, the last included, gets a '\n', so join(lines_of(f)) rebuilds any file that ends in
// a newline.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The signature file with its second line's decoded bytes changed.
std::string with_signature_blob(const std::string& file, const std::function<void(std::string&)>& change) {
  // Index 1 is the signature line; encoding again keeps it valid base64, so only the decoded
  // content differs from the real signature.
  auto lines = lines_of(file);
  std::string blob = from_base64(lines[1]);
  change(blob);
  lines[1] = to_base64(blob);
  return join(lines);
}

// The configured form of a key is the base64 of the whole .pub file. On a parse error the failure
// is recorded and a default key is returned, so the case still runs and fails on its own
// expectation.
MinisignKey key_of(const std::string& pub_file) {
  auto key = parse_minisign_key(to_base64(pub_file));
  EXPECT_TRUE(key) << key.error();
  return key.value_or(MinisignKey{});
}

// Each input is a function, so a case builds its key, signature and data only when the loop
// reaches it. refusal is a substring the error text must contain.
struct SignatureCase {
  const char* name;
  std::function<MinisignKey()> key;
  std::function<std::string()> signature;
  std::function<std::string()> data;
  const char* refusal;  // nullptr: verifies
};

TEST(MinisignTest, SignaturesOfTheSigningToolVerifyAndEveryChangeIsRefused) {
  const std::string data = fixture("signed.txt");
  const std::string prehashed = fixture("signed.txt.minisig");
  const std::string legacy = fixture("signed.txt.legacy.minisig");
  auto test_key = [] { return key_of(fixture("test-key.pub")); };
  auto same = [data] { return data; };

  const SignatureCase cases[] = {
      {"prehashed", test_key, [&] { return prehashed; }, same, nullptr},
      {"legacy", test_key, [&] { return legacy; }, same, nullptr},
      {"CRLF line ends", test_key,
       [&] {
         // The fixture has LF line ends, so each line here ends in exactly one "\r\n".
         std::string out;
         for (const auto& l : lines_of(prehashed)) out += l + "\r\n";
         return out;
       },
       same, nullptr},
      {"a changed byte of the data (prehashed)", test_key, [&] { return prehashed; },
       [data] {
         std::string d = data;
         d[3] ^= 1;
         return d;
       },
       "does not match"},
      {"a changed byte of the data (legacy)", test_key, [&] { return legacy; },
       [data] {
         std::string d = data;
         d.back() ^= 1;
         return d;
       },
       "does not match"},
      {"a changed trusted comment", test_key,
       [&] {
         auto lines = lines_of(prehashed);
         // Index 2 is the trusted comment line; only its timestamp changes, from 1 to 2.
         lines[2] = "trusted comment: timestamp:2 file:signed.txt";
         return join(lines);
       },
       same, "trusted comment"},
      {"the trusted comment of the other algorithm's signature", test_key,
       [&] {
         auto lines = lines_of(prehashed);
         // Index 3 follows the trusted comment; taking it from the legacy signature pairs a valid
         // signature of that file with this file's trusted comment.
         lines[3] = lines_of(legacy)[3];
         return join(lines);
       },
       same, "trusted comment"},
      {"a signature of another key", test_key, [] { return fixture("signed.txt.other.minisig"); }, same,
       "another key"},
      {"another key with this key's id", [] {
         // This key carries the test key's id, so the key-id check passes and the refusal must
         // come from the signature itself ("does not match", not "another key").
         MinisignKey other = key_of(fixture("other-key.pub"));
         other.key_id = key_of(fixture("test-key.pub")).key_id;
         return other;
       },
       [&] { return prehashed; }, same, "does not match"},
      {"another key id in the signature", test_key,
       [&] { return with_signature_blob(prehashed, [](std::string& b) { b[2] ^= 0x40; }); }, same, "another key"},
      {"an unknown algorithm", test_key,
       [&] { return with_signature_blob(prehashed, [](std::string& b) { b[1] = 'X'; }); }, same,
       "unknown algorithm"},
      {"the prehashed signature marked legacy", test_key,
       [&] { return with_signature_blob(prehashed, [](std::string& b) { b[1] = 'd'; }); }, same, "does not match"},
      {"malformed base64", test_key,
       [&] {
         auto lines = lines_of(prehashed);
         // '*' is outside the base64 alphabet.
         lines[1][5] = '*';
         return join(lines);
       },
       same, "not a minisign signature"},
      {"a truncated signature file", test_key, [&] { return prehashed.substr(0, prehashed.size() / 2); }, same,
       "not a minisign signature"},
      {"a signature line cut short", test_key,
       [&] {
         auto lines = lines_of(prehashed);
         // 60 characters is a multiple of 4, so the line still decodes (to 45 bytes) and is
         // refused for being too short.
         lines[1] = lines[1].substr(0, 60);
         return join(lines);
       },
       same, "not a minisign signature"},
      {"an empty signature", test_key, [] { return std::string(); }, same, "not a minisign signature"},
      {"a huge signature file", test_key, [&] { return prehashed + std::string(1 << 20, 'A'); }, same,
       "not a minisign signature"},
  };
  // The trace names the case in every failure, and ASSERT stops the whole test at the first case
  // that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_minisign(c.key(), c.signature(), c.data());
    if (!c.refusal) {
      ASSERT_TRUE(verified) << verified.error();
      // What the signer vouched for besides the data: here the file's name.
      EXPECT_EQ(*verified, "timestamp:1 file:signed.txt");
    } else {
      ASSERT_FALSE(verified);
      // Checks which refusal was given, not only that verification failed.
      EXPECT_NE(verified.error().find(c.refusal), std::string::npos) << verified.error();
    }
  }
}

TEST(MinisignTest, TheKeyIsReadInTheConfiguredFormOnly) {
  const std::string pub = fixture("test-key.pub");
  // The configured form (base64 of the whole .pub file) is accepted.
  EXPECT_TRUE(parse_minisign_key(to_base64(pub)));
  // The key line alone, base64 once more, is a key file without its comment.
  EXPECT_TRUE(parse_minisign_key(to_base64(lines_of(pub)[1])));
  // parse_minisign_key_line takes the raw key line, without the outer base64.
  EXPECT_TRUE(parse_minisign_key_line(lines_of(pub)[1]));
  for (const std::string& bad : {std::string(), std::string("not base64!"), to_base64("hello"),
                                to_base64("untrusted comment: x\nRWQ=\n"), to_base64("a\nb\nc\n"),
                                pub /* not base64 of the file */}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_minisign_key(bad));
  }
}

TEST(MinisignTest, TheApplicationsOwnKeyIsUsable) {
  // The release key of app.json and the tests' key, whichever this build has.
  AppContext context = generate_app_context(AssetSet{});
  // The key the generated context is configured with must parse like any configured key.
  auto key = parse_minisign_key(context.config.updater.pubkey);
  EXPECT_TRUE(key) << key.error();
  // The path climbs from tests/updater to config/app.json in the source tree.
  auto app = nlohmann::json::parse(fixture("../../config/app.json"));
  auto release = parse_minisign_key(app["updater"]["pubkey"].get<std::string>());
  EXPECT_TRUE(release) << release.error();
}

}  // namespace
}  // namespace vorq::platform
