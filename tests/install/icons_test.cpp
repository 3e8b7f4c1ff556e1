// The installer icons of the build's icons folder: the five files the context lists, drawn
// from the same artwork as the window icon.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "context/context.hpp"
#include "context/icon_art.hpp"
#include "install/install_support.hpp"
#include "support/test_env.hpp"

namespace velk::test {
namespace {
namespace fs = std::filesystem;

const fs::path kBuild = VELK_BINARY_DIR;

// Most significant byte first: 00 00 01 00 gives 256. The cast to unsigned char matters, since a
// byte of 0x80 or more could otherwise be sign-extended over the bits already gathered. Callers
// check first that four bytes are left at `at`.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Starts at the last byte, so the first ends up lowest: 20 00 with width 2 gives 0x0020, or 32. A
// width above 4 would not fit the result.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Each embedded image must be a PNG of the artwork at its announced size.
void expect_artwork(const std::string& png, std::uint32_t size, const std::string& where) {
  const auto image = decode_plain_png(png);
  // An ASSERT here leaves only this helper: the failure is recorded and the calling test goes on.
  ASSERT_TRUE(image) << where;
  ASSERT_EQ(image->width, size) << where;
  ASSERT_EQ(image->height, size) << where;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const auto expected =
          icon_pixel(static_cast<int>(x), static_cast<int>(y), static_cast<int>(size));
      // Four bytes per pixel, row by row: at size 32, pixel 1,2 starts at (2 * 32 + 1) * 4 = 260.
      // The two size checks above keep this index inside the decoded pixels.
      ASSERT_EQ(0, std::memcmp(&image->pixels[(y * size + x) * 4], expected.data(), 4))
          << where << " pixel " << x << "," << y;
    }
  }
}

TEST(InstallerIcons, TheContextListsTheFiveFilesOfTheIconsFolder) {
  const ApplicationContext context = generate_context();
  ASSERT_EQ(context.installer_icons.size(), 5u);
  for (const std::string& icon : context.installer_icons) {
    EXPECT_TRUE(icon.starts_with("icons/")) << icon;
    EXPECT_TRUE(fs::is_regular_file(kBuild / icon)) << icon;
  }
}

TEST(InstallerIcons, PngFilesAreTheWindowIconsArtworkAtTheirSizes) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [file, size] : cases) {
    expect_artwork(read_file(kBuild / "icons" / file), size, file);
  }
  // At 32 pixels the installer icon is the window icon, pixel for pixel.
  const auto small = decode_plain_png(read_file(kBuild / "icons/32x32.png"));
  ASSERT_TRUE(small);
  const ApplicationContext context = generate_context();
  // The three-iterator std::equal below reads as many bytes from the window icon as the file has,
  // so the lengths must agree first.
  ASSERT_EQ(small->pixels.size(), context.window_icon.size());
  EXPECT_TRUE(std::equal(small->pixels.begin(), small->pixels.end(), context.window_icon.begin()));
}

TEST(InstallerIcons, AppleIconFileHoldsPngImagesOfItsTypes) {
  const std::string icns = read_file(kBuild / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The length in the file header counts the whole file, its own 8 bytes included.
  EXPECT_EQ(be32(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> sizes{
      {"ic07", 128}, {"ic08", 256}, {"ic11", 32}, {"ic13", 256}};
  std::set<std::string> seen;
  // Each entry is a 4-byte type, a 4-byte length and the image. The length includes those 8 bytes,
  // so the image takes length - 8 and the next entry starts at at + length.
  for (std::size_t at = 8; at < icns.size();) {
    ASSERT_LE(at + 8, icns.size());
    const std::string type = icns.substr(at, 4);
    const std::uint32_t length = be32(icns, at + 4);
    // A shorter length would make length - 8 wrap around, and a length of 0 would keep the loop on
    // the same entry.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    ASSERT_TRUE(sizes.contains(type)) << type;
    expect_artwork(icns.substr(at + 8, length - 8), sizes.at(type), "icns " + type);
    seen.insert(type);
    at += length;
  }
  // Each type was found in `sizes` before it was inserted, so equal counts mean that no listed
  // type is absent.
  EXPECT_EQ(seen.size(), sizes.size());
}

TEST(InstallerIcons, WindowsIconFileDirectoryMatchesItsPngImages) {
  const std::string ico = read_file(kBuild / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  const std::uint32_t count = le(ico, 4, 2);
  ASSERT_GE(count, 2u);
  std::set<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The directory follows the 6-byte header with 16 bytes per image, so entry 1 starts at 22.
    const std::size_t entry = 6 + 16 * i;
    ASSERT_LE(entry + 16, ico.size());
    const std::uint32_t width = static_cast<unsigned char>(ico[entry]);
    // The width is a single byte, which cannot hold 256; the ICO format writes 0 for it.
    const std::uint32_t size = width == 0 ? 256 : width;
    EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), width);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);  // bits per pixel
    const std::uint32_t length = le(ico, entry + 8, 4);
    const std::uint32_t offset = le(ico, entry + 12, 4);
    // Widened before the addition, because a 32-bit sum could wrap and pass the check.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    expect_artwork(ico.substr(offset, length), size, "ico " + std::to_string(size));
    sizes.insert(size);
  }
  EXPECT_TRUE(sizes.contains(32));
  EXPECT_TRUE(sizes.contains(256));
}

}  // namespace
}  // namespace velk::test
