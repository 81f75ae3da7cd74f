// Absolute addresses and their origins, in plain C++ so that shell code (which
// cannot see GLib) and the platform layer agree on one reading of an address.
//
// The parser is deliberately strict: it accepts the canonical addresses the
// web engine reports and the plain absolute addresses pages pass, and refuses
// what it does not understand instead of guessing. Every caller treats a
// refused address as "not allowed", so strictness only ever refuses more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorq::platform {

// The scheme and host under which the shell serves its embedded pages
// ("vorq://app/index.html").
inline constexpr std::string_view kAppScheme = "vorq";
inline constexpr std::string_view kAppHost = "app";

struct Url {
  std::string scheme;    // lower case, without the colon
  std::string username;  // as written (percent-encoded), empty when none
  std::optional<std::string> password;  // set when a colon followed the user name
  bool has_authority = false;  // "//" followed the scheme
  std::string host;      // lower case; IPv6 keeps its brackets; empty when none
  // The port written in the address, unless it is the scheme's default port
  // (an address written with :443 for https has none, as in browsers).
  std::optional<std::uint16_t> port;
  std::string path;      // "/" at least for http(s) and other special schemes
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
  std::string text;      // the address as given

  // The written port, else the scheme's default port (0 when it has none).
  std::uint16_t effective_port() const;
};

// Parses an absolute address. Nothing: not an absolute address this parser
// understands (no scheme, a space or control character, a bad port, an empty
// host in a special scheme, ...).
std::optional<Url> parse_url(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443,
// ftp 21); 0 for any other scheme.
std::uint16_t default_port(std::string_view scheme);

// An origin as the URL standard defines it: scheme, host and port, or an
// opaque origin that equals no origin at all (itself included).
struct Origin {
  bool opaque = true;
  std::string scheme, host;
  std::uint16_t port = 0;  // the effective port

  // "scheme://host[:port]" with the default port left out; "null" when opaque.
  std::string serialize() const;
  friend bool operator==(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};

// The origin of an address: a tuple origin when it has an authority with a
// host, otherwise opaque (about:blank, data:, mailto:, ...).
Origin origin_of(const Url& url);
Origin origin_of(std::string_view text);

// One of the shell's own embedded pages (scheme vorq, host app).
bool is_app_page(const Url& url);

}  // namespace vorq::platform
