/*
 * Finds an embedded file by key, unpacks its Brotli data and names its MIME type from the key's
 * suffix. The three functions keep no state. The lookup works only while the table stays in byte
 * order by key.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velk {

const EmbeddedAsset* find_asset(std::string_view key) {
  const auto assets = embedded_assets();
  // The search yields the first key not below the wanted one, so a missing key lands on a later
  // entry or the end, and both must be ruled out.
  const auto it =
      std::lower_bound(assets.begin(), assets.end(), key,
                       [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  const auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                              &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // Data longer than the recorded size fails for lack of room, while shorter data decodes
  // successfully and is caught by the size comparison.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return fail("embedded asset " + std::string(asset.key) + " is damaged");
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Matching is case-sensitive: "/a.PNG" gets the fallback type.
  for (const auto& [ext, type] : types) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace velk
