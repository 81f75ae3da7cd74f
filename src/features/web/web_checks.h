// The in-app browser's checks of what a page asks for: the rectangle it is
// shown at, the addresses it may open, the schemes it may navigate to, the
// pop-ups it may open and where its downloads land. Plain functions of their
// arguments, callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/url.h"

namespace vorq {

inline constexpr std::string_view kPlaceRefused = "The browser's place was not accepted.";
inline constexpr std::string_view kAddressRefused = "That address was not accepted.";
inline constexpr std::string_view kOnlyWebPages = "Only web pages (http and https) open here.";

// The value of `key` in `object` when it is a finite JSON number (integers
// converted); nothing for a missing key, another type, or a non-object.
std::optional<double> json_finite_number(const nlohmann::json& object, std::string_view key);

// The accepted rectangle, in logical pixels of the main window's web content.
struct WebBounds {
  double x = 0, y = 0, w = 0, h = 0;
  platform::Rect rect() const;  // rounded to whole pixels
};

// Reads x, y, w and h of the argument: all finite numbers, 0 <= x, 0 <= y,
// 1 <= w <= 10000 and 1 <= h <= 10000 (limits included), then multiplied by
// `zoom`. Failure: kPlaceRefused.
platform::Result<WebBounds> parse_web_bounds(const nlohmann::json& arg, double zoom);

// An absolute http or https address with a host. Failures: kAddressRefused
// when it does not parse, kOnlyWebPages otherwise.
platform::Result<platform::Url> parse_web_address(std::string_view text);

// The navigation filter: https, about, http, blob and data load; every other
// scheme (file, mailto, custom ones) is cancelled without opening anything.
bool is_browsable_scheme(std::string_view url);

// What becomes of a page's request for a new window.
enum class NewWindowAction {
  allow,      // a sized pop-up: a window of its own
  open_here,  // the in-app browser itself goes to the address
  deny,
};
NewWindowAction new_window_action(const platform::PopupRequest& request, bool browser_open);

// Makes `folder` ready to take downloads: made, with any missing parents,
// readable by this user only, when nothing is there. Something else there (a
// file, a FIFO, a link to nothing or to something not a folder) is refused,
// as is a relative path, and so is a folder that is `home` itself once links
// are followed. The failure says why, for the log.
platform::Status ensure_download_folder(const std::filesystem::path& folder,
                                        const std::optional<std::filesystem::path>& home);

// Where a download goes: the file name part of the suggested name inside
// `folder`, never outside it, with " (2)", " (3)", ... before the extension
// when a file of that name is already there (`exists` tells). Empty without a
// folder or without a usable file name: the download then goes nowhere.
std::string web_download_destination(const std::optional<std::filesystem::path>& folder, std::string_view proposed,
                                     const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace vorq
