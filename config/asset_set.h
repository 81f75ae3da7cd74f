// The embedded pages, scripts, styles, images and font of ui/, compressed with
// Brotli at build time and decompressed when a page asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorq {

struct AssetEntry {
  std::string_view path;  // "index.html", "assets/logo.png"
  std::string_view mime;
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
};

struct ScriptHashes {
  std::string_view page;
  std::vector<std::string_view> hashes;  // "'sha256-...'"
};

struct Asset {
  std::string mime;
  std::string bytes;
};

class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::vector<AssetEntry> entries, std::vector<ScriptHashes> hashes)
      : entries_(std::move(entries)), hashes_(std::move(hashes)) {}

  // Looks a path up ("/index.html" and "index.html" alike; "" and "/" mean
  // "index.html"); nullopt when there is no such asset or it cannot be
  // decompressed.
  std::optional<Asset> get(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  std::vector<std::string_view> script_hashes(std::string_view page) const;

 private:
  std::vector<AssetEntry> entries_;
  std::vector<ScriptHashes> hashes_;
};

}  // namespace vorq
