#pragma once
// The fixed, build-time description of the application handed to the shell at start-up:
// identity, the one window, the embedded assets, the bridge scripts, the grant and the icon.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"

namespace velk {

inline constexpr std::string_view kProductName = "VELK";
inline constexpr std::string_view kLongProductName = "Velkapp";
inline constexpr std::string_view kPackageVersion = VELK_PACKAGE_VERSION;
inline constexpr std::string_view kAppIdentifier = "com.varno.velk";
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowConfig {
  std::string label;
  std::string start_page;  // a key of the asset table without its leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;  // no minimum height
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;
  // The project's icons folder's installer icons, relative to the project; packaging only.
  std::vector<std::string> installer_icons;
  std::span<const unsigned char> window_icon;  // 32 x 32 RGBA, row by row
  std::span<const EmbeddedAsset> assets;
  // Injected in this order into the top frame of every page of a bridged window.
  std::array<std::string_view, 2> bridge_scripts;
  // Window labels allowed to call commands through the bridge.
  std::vector<std::string> granted_windows;
};

inline constexpr int kWindowIconSize = 32;

// Builds the context from constants; the asset table, icon and scripts are referenced.
ApplicationContext generate_context();
// Body of the context thread.
ApplicationContext context_thread_main();

}  // namespace velk
