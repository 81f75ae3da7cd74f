// The access check every page call passes before any handler runs: the
// calling window and page against the access table resolved from config/ at
// build time. Plain C++; the GTK layer calls it for every page call, the tests
// call it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace vorq::platform {

// A remote-address pattern in the URL Pattern syntax, limited to the forms
// this program's capabilities use: "scheme://host[:port]/path" where the
// host and the path may hold '*' (any run of characters). User name,
// password, query and fragment are left open, as a pattern that does not
// name them leaves them in the standard. Any other pattern syntax (named
// groups, regular expressions, optional parts) is not understood: such a
// pattern matches nothing.
struct UrlPattern {
  std::string scheme;
  std::string host;                  // lower case, may hold '*'
  std::optional<std::uint16_t> port;  // none: the scheme's default port
  std::string path;                  // may hold '*'
};

std::optional<UrlPattern> parse_url_pattern(std::string_view pattern);
bool url_pattern_matches(const UrlPattern& pattern, const Url& url);
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// "Command {name} not allowed by ACL", with the command as the page sent it.
std::string acl_refusal(std::string_view command);

// Checks one call. `command` is the key of the table ("desktop_command",
// "window.close"); `caller` the calling window, web view and page. Gives the
// grants that admit the call, or the refusal text.
//
// A grant for own pages matches only when the caller shows one of the shell's
// embedded pages; a grant with a URL pattern only a remote page whose address
// the pattern matches. A denied grant whose context matches refuses the call
// whatever its windows. A web view inside a window is matched through that
// window's label as well as its own.
Result<std::vector<const CommandGrant*>> check_access(const AccessTable& table, std::string_view command,
                                                      const Caller& caller);

}  // namespace vorq::platform
