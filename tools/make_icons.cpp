// Build-time tool: draws the app's artwork (the same function as the window icon) into the five
// installer icons and writes them into one folder: two PNG images, the double-resolution PNG,
// an Apple icon file and a Windows icon file, the last two holding PNG images of several sizes.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/icon_art.hpp"

namespace fs = std::filesystem;
using Bytes = std::string;

namespace {

void put_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_le16(Bytes& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put_le32(Bytes& out, std::uint32_t value) {
  put_le16(out, value & 0xFFFF);
  put_le16(out, value >> 16);
}

void put_chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  const Bytes body = std::string(type, 4) + data;
  png += body;
  put_be32(png, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The artwork at `size` pixels as a PNG image: 8-bit RGBA, no interlace, no row filter.
Bytes png_of_size(int size) {
  Bytes raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter type "none"
    for (int x = 0; x < size; ++x) {
      for (std::uint8_t channel : velk::icon_pixel(x, y, size)) raw += static_cast<char>(channel);
    }
  }
  uLongf packed_size = compressBound(raw.size());
  Bytes packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  packed.resize(packed_size);

  Bytes header;
  put_be32(header, static_cast<std::uint32_t>(size));
  put_be32(header, static_cast<std::uint32_t>(size));
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no filter, no interlace
  Bytes png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// An Apple icon file: "icns", the total length, then typed entries each holding a PNG image.
Bytes icns_file() {
  const std::pair<const char*, int> entries[] = {
      {"ic11", 32}, {"ic07", 128}, {"ic13", 256}, {"ic08", 256}};
  Bytes body;
  for (const auto& [type, size] : entries) {
    const Bytes png = png_of_size(size);
    body += std::string(type, 4);
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body += png;
  }
  Bytes file = "icns";
  put_be32(file, static_cast<std::uint32_t>(body.size() + 8));
  return file + body;
}

// A Windows icon file: a directory of images, each stored as a PNG image (a width or height of
// 256 is written as 0).
Bytes ico_file() {
  const int sizes[] = {16, 32, 48, 256};
  const std::uint32_t count = std::size(sizes);
  std::vector<Bytes> images;
  for (int size : sizes) images.push_back(png_of_size(size));
  Bytes file;
  put_le16(file, 0);  // reserved
  put_le16(file, 1);  // icon
  put_le16(file, count);
  std::uint32_t offset = 6 + 16 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    file += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    file += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    file += '\0';       // no palette
    file += '\0';       // reserved
    put_le16(file, 1);  // colour planes
    put_le16(file, 32);
    put_le32(file, static_cast<std::uint32_t>(images[i].size()));
    put_le32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) file += image;
  return file;
}

// Writes through a temporary file so an interrupted build leaves no half icon behind.
bool write_file(const fs::path& path, const Bytes& bytes) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <output folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code ec;
  fs::create_directories(folder, ec);
  const Bytes files[] = {png_of_size(32), png_of_size(128), png_of_size(256), icns_file(),
                         ico_file()};
  static_assert(std::size(files) == velk::kInstallerIconFiles.size());
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const fs::path path = folder / velk::kInstallerIconFiles[i];
    if (!write_file(path, files[i])) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
