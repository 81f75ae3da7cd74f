/*
 * Checks minisign keys and signatures with libsodium. Key lines and signature lines are strict
 * base64 blobs: a two-byte algorithm tag, an eight-byte key id, then the key or signature bytes. A
 * signature file's lines are split and decoded, and its key id is matched to the key's. The data's
 * signature is then verified, followed by the global signature over that signature and the trusted
 * comment.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorq::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature file is four short lines; anything much larger is not one.
constexpr std::size_t kMaxSignatureFile = 8192;
// Tag, key id and Ed25519 signature: 2 + 8 + 64 = 74 bytes; a key blob is 2 + 8 + 32 = 42.
constexpr std::size_t kSignatureBlob = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t kKeyBlob = 2 + 8 + crypto_sign_PUBLICKEYBYTES;

bool sodium_ready() {
  // A function-local static runs sodium_init once, even with several threads calling; a failed
  // start stays failed for the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64 with padding; nothing else allowed in the text.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Every four characters decode to at most three bytes, so 56 characters need at most 42; the
  // extra three cover a length that is not a multiple of four.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Passing `end` makes decoding stop at the first character outside the alphabet; requiring it to
  // reach the text's end refuses spaces and trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// "a\r\nb\n" gives {"a", "b"}: a final newline adds no empty line, but "a\n\nb" keeps its empty
// middle line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<MinisignKey> parse_minisign_key_line(std::string_view line) {
  auto blob = from_base64(line);
  if (!blob || blob->size() != kKeyBlob) return fail("The update key is not a minisign public key.");
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') return fail("The update key uses an unknown algorithm.");
  MinisignKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), blob->data() + 10, key.public_key.size());
  return key;
}

Result<MinisignKey> parse_minisign_key(std::string_view configured) {
  auto file = from_base64(configured);
  if (!file) return fail("The update key is not valid base64.");
  // The lines are views into `text`, which lives until the key line is parsed.
  std::string text(file->begin(), file->end());
  auto lines = split_lines(text);
  // The comment line is optional in a key file; the key is the last line.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines.size() > 2 || (lines.size() == 2 && !lines[0].starts_with(kUntrusted)))
    return fail("The update key is not a minisign public key.");
  // With two lines, the second one is the key; with one, that single line is.
  return parse_minisign_key_line(lines.back());
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view data) {
  if (!sodium_ready()) return fail("The signature check could not start.");
  if (signature_file.size() > kMaxSignatureFile) return fail("The update's signature is not a minisign signature.");
  auto lines = split_lines(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Only trailing empty lines were dropped, so an empty line between the four still fails this
  // count.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("The update's signature is not a minisign signature.");

  auto blob = from_base64(lines[1]);
  if (!blob || blob->size() != kSignatureBlob) return fail("The update's signature is not a minisign signature.");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return fail("The update's signature is not a minisign signature.");

  const bool prehashed = (*blob)[0] == 'E' && (*blob)[1] == 'D';
  const bool legacy = (*blob)[0] == 'E' && (*blob)[1] == 'd';
  if (!prehashed && !legacy) return fail("The update's signature uses an unknown algorithm.");
  // Bytes 2 to 9 of the blob are the signer's key id; the signature follows at byte 10.
  if (std::memcmp(blob->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    return fail("The update was signed with another key.");
  const std::uint8_t* signature = blob->data() + 10;

  int verified;
  if (prehashed) {
    // The 64-byte maximum digest is BLAKE2b-512, which the "ED" signature covers.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           key.public_key.data());
  }
  if (verified != 0) return fail("The update's signature does not match the download.");

  // The global signature covers the file's signature followed by the trusted
  // comment's text.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // For a comment of 10 bytes, 74 bytes are covered: the 64 signature bytes, then the comment.
  std::vector<std::uint8_t> covered(signature, signature + crypto_sign_BYTES);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.public_key.data()) != 0)
    return fail("The update's signature has a trusted comment that does not verify.");
  return std::string(comment);
}

}  // namespace vorq::platform
