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
  std::string_view path;  // "/index.html", "/assets/logo.png"
  std::string_view mime;
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
};

struct Asset {
  std::string mime;
  std::string bytes;
};

class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::vector<AssetEntry> entries, std::vector<std::string_view> script_hashes)
      : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)) {}

  // Looks a page address's path up and decompresses it: "/index.html" and
  // "index.html" alike, a query or fragment ignored, "" and "/" meaning
  // "/index.html". Nullopt when there is no such asset or its stream is broken.
  std::optional<Asset> get(std::string_view path) const;
  // The keys, with their leading "/".
  std::vector<std::string_view> paths() const;
  // "'sha256-...'" of bridge.js, splash.js and logs.js, in that order, as a
  // content-security policy would admit them. Nothing reads them at run time.
  const std::vector<std::string_view>& script_hashes() const { return script_hashes_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> script_hashes_;
};

}  // namespace vorq
