/*
 * Looks an asset up by its normalised path and inflates its Brotli stream into a fresh buffer on
 * every call, so repeated requests decompress again; paths only lists the stored keys.
 */
#include "asset_set.h"

#include <brotli/decode.h>

namespace vorq {

std::optional<Asset> AssetSet::get(std::string_view path) const {
  // The cut happens before the slashes are stripped, so "/?x=1" becomes "" and then "index.html".
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  std::string key = "/";
  key += path;
  for (const auto& e : entries_) {
    if (e.path != key) continue;
    Asset out{std::string(e.mime), {}};
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    const std::uint8_t* in = e.data;
    std::size_t in_left = e.size;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder reports needing more output each time the 16 KiB buffer fills; each round
    // appends what it wrote, and seeding r with that result makes the loop run at least once.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t buf[16384];
      std::uint8_t* out_ptr = buf;
      std::size_t out_left = sizeof buf;
      r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &out_ptr, nullptr);
      out.bytes.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
    }
    BrotliDecoderDestroyInstance(st);
    // A truncated stream ends with needing more input and a corrupt one with an error; both give
    // nullopt.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetSet::paths() const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) out.push_back(e.path);
  return out;
}

}  // namespace vorq
