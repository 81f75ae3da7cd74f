// The application context: everything fixed when the program is built.
// Generated from the files in config/ by tools/gen_context.py; built once on
// the context thread at start-up and read-only afterwards, so any thread may
// read it without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_set.h"

namespace vorq {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string text() const;
};

// Strict semantic-version parse ("1.0.3", "2.0.0-rc.1+abc"); nullopt when not one.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence order of semantic versions (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A window the configuration declares; the settings other windows use too.
struct WindowConfig {
  std::string label;
  std::string url;  // an app page path such as "index.html", or a full address
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool centered = false;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<Rgba> background;
  std::optional<bool> inspector;  // none: the build's default (allowed)
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a whole minisign public-key file
  std::string install_mode;
  // How long a whole update download may take before it counts as failed.
  // At boot the splash waits: a few minutes, then the program starts as it
  // is and the next boot tries again.
  std::chrono::seconds boot_download_deadline{5 * 60};
  // Asked for from the page, where the user chose to wait for it: longer.
  std::chrono::seconds command_download_deadline{10 * 60};
};

struct SecurityConfig {
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  bool isolation = false;
  bool asset_protocol = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  bool global_page_api = true;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::vector<std::string> capabilities;
  UpdaterConfig updater;
  std::vector<std::string> bundle_icons;
  std::string license_file;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Width x height pixels, 4 bytes each in R, G, B, A order, rows top to bottom.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow, deny;
};

struct GrantContext {
  bool own_pages = false;
  std::string url_pattern;  // when not own_pages
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// Keys are the program's page commands by bare name ("desktop_command") and
// the standard page calls as "family.call" ("window.close").
struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

struct AppContext {
  AppConfig config;
  AssetSet assets;
  std::optional<Icon> default_icon;
  PackageInfo package;
  std::vector<Permission> permissions;  // the program's own set
  AccessTable access;
  // Core calls, autostart binding, updater binding, in that order.
  std::vector<std::string> page_api_scripts;
};

// Builds the whole context in one straight run and takes the asset set over.
AppContext generate_app_context(AssetSet assets);

// The asset set compiled into the program.
AssetSet embedded_assets();

}  // namespace vorq
