#pragma once
// The embedded asset table: every file of the user interface, Brotli-compressed into the
// executable at build time and keyed by its path below the web root ("/index.html").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velk {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t size;  // uncompressed
};

// All assets, sorted by key (byte order).
std::span<const EmbeddedAsset> embedded_assets();
// The asset with exactly this key, or null.
const EmbeddedAsset* find_asset(std::string_view key);
// The asset's bytes as the pages see them.
[[nodiscard]] Result<std::string> decompress_asset(const EmbeddedAsset& asset);
// MIME type by file extension; module scripts need a JavaScript type.
std::string_view content_type_for(std::string_view key);

}  // namespace velk
