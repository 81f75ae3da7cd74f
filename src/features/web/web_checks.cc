#include "features/web/web_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace vorq {

using platform::fail;

std::optional<double> json_finite_number(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

platform::Rect WebBounds::rect() const {
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), static_cast<int>(std::lround(w)),
          static_cast<int>(std::lround(h))};
}

platform::Result<WebBounds> parse_web_bounds(const nlohmann::json& arg, double zoom) {
  auto x = json_finite_number(arg, "x");
  auto y = json_finite_number(arg, "y");
  auto w = json_finite_number(arg, "w");
  auto h = json_finite_number(arg, "h");
  if (!x || !y || !w || !h) return fail(std::string(kPlaceRefused));
  bool inside = *x >= 0 && *y >= 0 && *w >= 1 && *w <= 10000 && *h >= 1 && *h <= 10000;
  if (!inside) return fail(std::string(kPlaceRefused));
  return WebBounds{*x * zoom, *y * zoom, *w * zoom, *h * zoom};
}

platform::Result<platform::Url> parse_web_address(std::string_view text) {
  auto url = platform::parse_url(text);
  if (!url) return fail(std::string(kAddressRefused));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) return fail(std::string(kOnlyWebPages));
  return *url;
}

bool is_browsable_scheme(std::string_view url) {
  // The scheme is read as written, before any parsing, so that an address the
  // strict parser refuses (a blob: or data: one, say) is still judged by it.
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  for (std::string_view allowed : {"https", "about", "http", "blob", "data"}) {
    if (scheme == allowed) return true;
  }
  return false;
}

NewWindowAction new_window_action(const platform::PopupRequest& request, bool browser_open) {
  if (request.sized) return NewWindowAction::allow;
  auto url = platform::parse_url(request.url);
  if (browser_open && url && (url->scheme == "http" || url->scheme == "https")) return NewWindowAction::open_here;
  return NewWindowAction::deny;
}

platform::Status ensure_download_folder(const std::filesystem::path& folder,
                                        const std::optional<std::filesystem::path>& home) {
  namespace fs = std::filesystem;
  if (!folder.is_absolute()) return fail("the Downloads folder " + folder.string() + " is not an absolute path");
  // Each part from the root down: what is there must be a folder (a link to
  // one counts, as users move Downloads to another disk that way), what is
  // missing is made.
  fs::path at = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;
    at /= part;
    std::error_code ec;
    fs::file_status st = fs::status(at, ec);
    if (fs::is_directory(st)) continue;
    if (st.type() != fs::file_type::not_found || fs::symlink_status(at, ec).type() != fs::file_type::not_found)
      return fail(at.string() + " is not a folder");
    // Downloads are the user's own; others on the machine need not read them.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    int error = errno;
    // Made meanwhile by someone else is as good.
    if (error == EEXIST && fs::is_directory(at, ec)) continue;
    return fail(at.string() + " could not be made (" + std::strerror(error) + ")");
  }
  // The home folder under another name (a Downloads that links to it, or a
  // path through ".."): files would land among its own, dot-files included.
  std::error_code ec;
  if (home && fs::equivalent(folder, *home, ec)) return fail(folder.string() + " is the home folder");
  return {};
}

std::string web_download_destination(const std::optional<std::filesystem::path>& folder, std::string_view proposed,
                                     const std::function<bool(const std::filesystem::path&)>& exists) {
  if (!folder) return {};
  // The suggested name comes from the web site: only its last part counts,
  // so that "../../x" or "/etc/x" still lands inside the folder.
  auto slash = proposed.find_last_of('/');
  std::string name(slash == std::string_view::npos ? proposed : proposed.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  std::filesystem::path first = *folder / name;
  if (!exists(first)) return first.string();
  std::filesystem::path as_path(name);
  std::string stem = as_path.stem().string();
  std::string extension = as_path.extension().string();
  // A file already there is the user's: the download gets a name of its own.
  for (int n = 2; n < 10000; ++n) {
    std::filesystem::path candidate = *folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists(candidate)) return candidate.string();
  }
  return {};
}

}  // namespace vorq
