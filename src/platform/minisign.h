// Verifying release archives against the updater's minisign public key.
//
// Both signature algorithms the signing tool writes are accepted: the
// prehashed one ("ED", the signature covers the BLAKE2b-512 hash of the
// file) and the legacy one ("Ed", the signature covers the file itself). The
// trusted comment is covered by the second, global signature and is checked
// too, so it cannot be swapped between files. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorq::platform {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key as the application's settings hold it: base64 of the whole public
// key file (its untrusted comment line, then the key line). Fails with a
// text when it is not one.
Result<MinisignKey> parse_minisign_key(std::string_view configured);

// The key line alone ("RW..."), as the key file's second line holds it.
Result<MinisignKey> parse_minisign_key_line(std::string_view line);

// Checks `data` against the text of a signature file. Succeeds only when the
// key id is the key's, the signature verifies and the trusted comment's
// global signature verifies, and then gives the trusted comment's text (after
// "trusted comment: "), which the key's holder vouches for as much as for the
// data; every refusal is a text saying which.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view data);

}  // namespace vorq::platform
