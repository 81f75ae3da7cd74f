/*
 * Decides whether a caller may run a command. check_access first looks at the command's denied
 * grants, where any matching context refuses outright. It then looks at the allowed grants and
 * admits each one whose context fits the caller and whose webview or window patterns match the
 * caller's labels. A context is either the program's own pages or a URL pattern, which is matched
 * on scheme, host glob, port and path glob.
 */
#include "platform/access.h"

#include <algorithm>

namespace vorq::platform {
namespace {

// '*' matches any run of characters, everything else itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // star and resume let the match backtrack: on a mismatch, the last '*' takes one more character.
  // For pattern "a*c" and text "abc", 'a' matches, '*' records star=1, 'b' fails against 'c', so t
  // moves to 2, then 'c' matches and p ends at 3, which gives true.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Pattern syntax beyond plain text and '*'; a pattern using it is not one of
// the forms handled here.
bool has_pattern_syntax(std::string_view s) { return s.find_first_of(":(){}?+#@\\") != std::string_view::npos; }

bool grant_context_matches(const GrantContext& context, const Caller& caller, const std::optional<Url>& url) {
  // An own-pages context admits only own pages. A URL context never admits own pages or a caller
  // whose URL did not parse.
  if (context.own_pages) return caller.own_page;
  if (caller.own_page || !url) return false;
  return url_pattern_matches(context.url_pattern, url->text);
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_matches(p, label); });
}

}  // namespace

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  for (char c : text.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    // Scheme and host are lowercased, while the path keeps its case.
    p.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  }
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // With no path, the pattern's path is "/".
  p.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return std::nullopt;
    // A port equal to the scheme's default_port is left unset, so a pattern gives the same result
    // whether or not it spells that port out.
    if (value != default_port(p.scheme)) p.port = static_cast<std::uint16_t>(value);
  }
  // Only plain text and '*' are accepted in host and path; any other pattern syntax makes the
  // whole pattern unparsable.
  if (host.empty() || has_pattern_syntax(host) || has_pattern_syntax(p.path)) return std::nullopt;
  for (char c : host) p.host += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return p;
}

bool url_pattern_matches(const UrlPattern& pattern, const Url& url) {
  // A URL without an authority never matches, and the port must be equal exactly, with no glob.
  return url.has_authority && url.scheme == pattern.scheme && glob_matches(pattern.host, url.host) &&
         url.port == pattern.port && glob_matches(pattern.path, url.path);
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto p = parse_url_pattern(pattern);
  auto u = parse_url(url);
  // A pattern or URL that does not parse matches nothing.
  return p && u && url_pattern_matches(*p, *u);
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<std::vector<const CommandGrant*>> check_access(const AccessTable& table, std::string_view command,
                                                      const Caller& caller) {
  // The program's own pages carry no URL to parse.
  std::optional<Url> url = caller.own_page ? std::nullopt : parse_url(caller.url);
  std::string key(command);

  // Denial is checked first and does not look at webview or window labels, so a denied grant whose
  // context matches refuses whatever the allowed grants say.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_context_matches(grant.context, caller, url)) return fail(acl_refusal(command));
    }
  }

  std::vector<const CommandGrant*> admitted;
  if (auto allowed = table.allowed.find(key); allowed != table.allowed.end()) {
    for (const auto& grant : allowed->second) {
      if (!grant_context_matches(grant.context, caller, url)) continue;
      if (any_label_matches(grant.webviews, caller.webview) || any_label_matches(grant.windows, caller.window))
        admitted.push_back(&grant);
    }
  }
  // The refusal text is the same whether the caller was denied or never admitted; on success,
  // every admitted grant is returned.
  if (admitted.empty()) return fail(acl_refusal(command));
  return admitted;
}

}  // namespace vorq::platform
