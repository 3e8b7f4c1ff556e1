#pragma once
// Builds ZIP archives byte by byte for tests, including the malformed and hostile ones a ZIP
// library would refuse to write: any name bytes, any method number, the encryption flag set, a
// wrong CRC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::test {

struct ZipEntry {
  std::string name;  // raw bytes as stored
  std::string data;  // the uncompressed content
  std::uint16_t method = 0;  // 0 stored, 8 deflated (compressed here); any other is written as is
  bool encrypted = false;    // sets the encryption flag (the data stays plain)
  bool utf8_name = false;    // sets the language-encoding flag
  bool bad_crc = false;      // records a CRC-32 that does not match
  std::uint32_t unix_mode = 0100644;  // type and permission bits in the external attributes
  // The uncompressed size both headers state, when it is to differ from the data's own.
  std::optional<std::uint32_t> listed_size = std::nullopt;
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// Deflate-compressed bytes: raw (as inside a ZIP entry) or in a gzip wrapper.
enum class Wrapping { Raw, Gzip };
std::string deflate_bytes(std::string_view bytes, Wrapping wrapping);

}  // namespace velk::test
