#pragma once
// The app's artwork: a rounded square in the accent colour with a light "V" in it. The window
// icon and every installer icon are drawn by this one function, so they cannot drift apart.
#include <array>
#include <cstdint>
#include <string_view>

namespace velk {

// The installer icons in the project's icons folder, in this order: 32 x 32 and 128 x 128 PNG
// images, the double-resolution variant of the latter, an Apple and a Windows icon file. They
// serve packaging only; tools/make_icons.cpp draws them.
inline constexpr std::array<std::string_view, 5> kInstallerIconFiles{
    "32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"};

// The artwork is laid out on a 32-unit grid; at 32 pixels each pixel samples its grid point.
inline constexpr int kIconGridUnits = 32;

// Where the grid point (u, v) lies: outside the rounded square, on the "V", or on the field.
enum class IconPart { Outside, Letter, Field };

constexpr IconPart icon_part_at(double u, double v) {
  constexpr double n = kIconGridUnits;
  // Rounded corners of radius 6.
  const double cx = u < 6 ? 6 - u : (u > n - 7 ? u - (n - 7) : 0);
  const double cy = v < 6 ? 6 - v : (v > n - 7 ? v - (n - 7) : 0);
  if (cx * cx + cy * cy > 36) return IconPart::Outside;
  // Two strokes of the "V", three units wide, from (8,7) and (23,7) down to a flat point at
  // row 25; below the point where they meet only the space between the outer edges is filled.
  const double t = v - 7;
  const double slant = t * 7 / 18;
  const bool between_outer_edges = u >= 8 + slant && u <= 23 - slant;
  const bool in_v =
      t >= 0 && v <= 25 && between_outer_edges && (u <= 11 + slant || u >= 20 - slant);
  return in_v ? IconPart::Letter : IconPart::Field;
}

inline constexpr std::array<std::uint8_t, 3> kIconFieldColour{0x1E, 0x5A, 0xC8};
inline constexpr std::array<std::uint8_t, 3> kIconLetterColour{0xF4, 0xF6, 0xFA};

// One pixel (RGBA, straight alpha) of the artwork drawn `size` pixels wide. At the grid size
// each pixel is its grid point; larger sizes average 4 x 4 samples for smooth edges.
constexpr std::array<std::uint8_t, 4> icon_pixel(int x, int y, int size) {
  const int samples = size == kIconGridUnits ? 1 : 4;
  const double scale = static_cast<double>(kIconGridUnits) / size;
  int field = 0;
  int letter = 0;
  for (int sy = 0; sy < samples; ++sy) {
    for (int sx = 0; sx < samples; ++sx) {
      const double u = (x + (sx + 0.5) / samples) * scale - 0.5;
      const double v = (y + (sy + 0.5) / samples) * scale - 0.5;
      switch (icon_part_at(u, v)) {
        case IconPart::Outside:
          break;
        case IconPart::Letter:
          ++letter;
          break;
        case IconPart::Field:
          ++field;
          break;
      }
    }
  }
  const int covered = field + letter;
  if (covered == 0) return {0, 0, 0, 0};
  std::array<std::uint8_t, 4> px{};
  for (int c = 0; c < 3; ++c) {
    const int sum = field * kIconFieldColour[c] + letter * kIconLetterColour[c];
    px[c] = static_cast<std::uint8_t>((sum + covered / 2) / covered);
  }
  const int total = samples * samples;
  px[3] = static_cast<std::uint8_t>((covered * 255 + total / 2) / total);
  return px;
}

}  // namespace velk
