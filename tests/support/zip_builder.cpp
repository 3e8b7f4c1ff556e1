/*
 * Writes ZIP archives field by field into a string and compresses data with zlib. For an entry,
 * make_zip appends a local header and the stored bytes to the output and collects the matching
 * central record in a second string, which follows after the last entry with the end record behind
 * it. The order matters: a central record carries the offset its local header had in the output.
 */
#include "support/zip_builder.hpp"

#include <zlib.h>

namespace velk::test {
namespace {

void put16(std::string& out, std::uint32_t v) {
  // Low byte first, as ZIP wants it: 0x04034b50 written by put32 becomes the bytes 50 4b 03 04.
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // XOR with a constant other than zero changes the value whatever the data is, so the result
    // cannot match by chance.
    if (e.bad_crc) crc ^= 0xdeadbeef;
    const std::string stored = e.method == 8 ? deflate_bytes(e.data, Wrapping::Raw) : e.data;
    const std::uint16_t flags = (e.encrypted ? 1 : 0) | (e.utf8_name ? 0x800 : 0);
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto header = [&](std::string& to, bool central_record) {
      put32(to, central_record ? 0x02014b50 : 0x04034b50);
      if (central_record) put16(to, 0x031e);  // made by: Unix, 3.0
      put16(to, 20);                           // version needed
      put16(to, flags);
      put16(to, e.method);
      put16(to, 0);       // time
      put16(to, 0x21);    // date: 1980-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(stored.size()));
      // Only the uncompressed size can be misstated; the compressed size above stays that of the
      // stored bytes.
      put32(to, e.listed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0);  // extra
      if (central_record) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        // The Unix mode sits in the upper half: 0100644 becomes 0x81a40000.
        put32(to, e.unix_mode << 16);
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += stored;
    header(central, true);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string deflate_bytes(std::string_view bytes, Wrapping wrapping) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
               wrapping == Wrapping::Gzip ? 16 + MAX_WBITS : -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the whole result, so that the single deflate call with Z_FINISH can end the stream;
  // total_out then cuts off the unused rest.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace velk::test
