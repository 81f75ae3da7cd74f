#include "platform/url.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vorq::platform {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial{"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

// Characters a host may not hold (the URL standard's forbidden host code
// points, plus '%': percent-encoded hosts are refused rather than decoded).
bool valid_host(std::string_view host) {
  for (unsigned char c : host) {
    if (c >= 0x80) return false;  // internationalised names are not handled here
    if (std::string_view(" #%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_ipv6(std::string_view inner) {
  if (inner.empty()) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

bool is_single_dot(std::string_view seg) { return seg == "." || to_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  std::string l = to_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments the way browsers do for special schemes.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // path begins with '/'
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? "/" : result;
}

// Where the scheme ends (its colon), or nothing when the text holds a space
// or a control character or does not start with a scheme.
std::optional<std::size_t> scheme_end(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return colon;
}

// An authority's host and port as written; the port is empty when none is.
struct HostAndPort {
  std::string_view host, port;
};

// Splits an authority without its user information; nothing when the host
// is not one this parser takes.
std::optional<HostAndPort> split_host_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6(authority.substr(1, close - 1))) return std::nullopt;
    std::string_view host = authority.substr(0, close + 1), after = authority.substr(close + 1);
    if (after.empty()) return HostAndPort{host, {}};
    if (after[0] != ':') return std::nullopt;
    return HostAndPort{host, after.substr(1)};
  }
  std::size_t colon = authority.find(':');
  HostAndPort out{authority.substr(0, colon), colon == std::string_view::npos ? "" : authority.substr(colon + 1)};
  if (!valid_host(out.host)) return std::nullopt;
  return out;
}

// Sets the written port unless it is the scheme's default; false when the
// text is no port number.
bool read_port(std::string_view port, Url& url) {
  if (port.empty()) return true;
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::size_t digits = port.find_first_not_of('0');
  std::string_view significant = digits == std::string_view::npos ? "0" : port.substr(digits);
  if (significant.size() > 5) return false;
  unsigned long value = std::stoul(std::string(significant));
  if (value > 65535) return false;
  if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  return true;
}

// Reads "user:password@host:port" into the address; false when it is not
// an authority this parser takes.
bool read_authority(std::string_view authority, Url& url) {
  if (authority.find('\\') != std::string_view::npos) return false;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (std::size_t c = userinfo.find(':'); c != std::string_view::npos) {
      url.username = std::string(userinfo.substr(0, c));
      url.password = std::string(userinfo.substr(c + 1));
    } else {
      url.username = std::string(userinfo);
    }
  }
  auto host_port = split_host_port(authority);
  if (!host_port) return false;
  url.host = to_lower(host_port->host);
  return read_port(host_port->port, url);
}

// Splits what follows the authority into path, query and fragment.
void read_path_query_fragment(std::string_view rest, Url& url) {
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::optional<Url> parse_url(std::string_view text) {
  auto colon = scheme_end(text);
  if (!colon) return std::nullopt;
  Url url;
  url.text = std::string(text);
  url.scheme = to_lower(text.substr(0, *colon));
  std::string_view rest = text.substr(*colon + 1);
  bool special = is_special(url.scheme);

  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!read_authority(authority, url)) return std::nullopt;
    if (special && url.scheme != "file" && url.host.empty()) return std::nullopt;
  } else if (special) {
    // "http:example.com" and "http:/x" are relative forms browsers repair;
    // an absolute address here must spell its authority out.
    return std::nullopt;
  }

  read_path_query_fragment(rest, url);
  if (special) url.path = url.path.empty() ? "/" : normalize_path(url.path);
  return url;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port != default_port(scheme)) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

Origin origin_of(const Url& url) {
  Origin o;
  if (!url.has_authority || url.host.empty() || url.scheme == "file") return o;
  o.opaque = false;
  o.scheme = url.scheme;
  o.host = url.host;
  o.port = url.effective_port();
  return o;
}

Origin origin_of(std::string_view text) {
  auto url = parse_url(text);
  return url ? origin_of(*url) : Origin{};
}

bool is_app_page(const Url& url) { return url.scheme == kAppScheme && url.host == kAppHost; }

}  // namespace vorq::platform
