#include "context/assets.hpp"
#include "context/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.hpp"

namespace velk {
namespace {
namespace fs = std::filesystem;

// The pages, their scripts and partials, and the style sheets: the whole table apart from fonts.
const std::set<std::string> kPageKeys = {
    // The orders page and its modules.
    "/index.html", "/js/orders.js", "/js/auth-session.js", "/js/backup-restore.js",
    "/js/privacy-mask.js", "/js/section-order.js", "/js/share.js",
    // The page frame and the shared helpers.
    "/js/util.js", "/js/page-bootstrap.js", "/js/partials.js", "/js/nav.js", "/js/confirm-dialog.js",
    "/js/theme-early.js", "/partials/topbar.html", "/partials/sidebar.html",
    // The secondary pages, each with its script inline.
    "/settings.html", "/news.html", "/chat.html",
    // The login window's page for an unreachable sign-in service, filled in by the program.
    "/login-unreachable.html",
    // The storage import dialog and the telemetry consent overlay.
    "/js/storage.js", "/js/telemetry.js",
    // Styles and themes.
    "/css/app.css", "/css/fonts.css", "/css/themes/slate.css", "/css/themes/garnet.css",
    "/css/themes/crimson.css", "/css/themes/midnight.css", "/css/themes/daylight.css",
    "/css/themes/emerald.css",
};

// The ten font files of the three families.
const std::set<std::string> kFontKeys = {
      "/assets/fonts/sour-gummy-v3-latin/sour-gummy-v3-latin-regular.woff2",
      "/assets/fonts/sour-gummy-v3-latin/sour-gummy-v3-latin-500.woff2",
      "/assets/fonts/sour-gummy-v3-latin/sour-gummy-v3-latin-700.woff2",
      "/assets/fonts/dynapuff-v9-latin/dynapuff-v9-latin-regular.woff2",
      "/assets/fonts/dynapuff-v9-latin/dynapuff-v9-latin-500.woff2",
      "/assets/fonts/dynapuff-v9-latin/dynapuff-v9-latin-600.woff2",
      "/assets/fonts/dynapuff-v9-latin/dynapuff-v9-latin-700.woff2",
      "/assets/fonts/roboto-mono-v31-latin/roboto-mono-v31-latin-regular.woff2",
      "/assets/fonts/roboto-mono-v31-latin/roboto-mono-v31-latin-500.woff2",
      "/assets/fonts/roboto-mono-v31-latin/roboto-mono-v31-latin-700.woff2",
};

std::set<std::string> embedded_keys() {
  std::set<std::string> keys;
  for (const EmbeddedAsset& asset : embedded_assets()) keys.insert(std::string(asset.key));
  return keys;
}

// The table is the fixed set of page files and fonts: a script split off into a file of its own,
// or a stray file in the web folder, shows up here.
TEST(Assets, TableHoldsExactlyThePageFilesAndFonts) {
  EXPECT_EQ(kPageKeys.size(), 29u);
  EXPECT_EQ(kFontKeys.size(), 10u);
  std::set<std::string> expected = kPageKeys;
  expected.insert(kFontKeys.begin(), kFontKeys.end());
  const std::set<std::string> embedded = embedded_keys();
  for (const std::string& key : embedded) {
    if (!expected.contains(key)) ADD_FAILURE() << "unexpected asset " << key;
  }
  for (const std::string& key : expected) {
    if (!embedded.contains(key)) ADD_FAILURE() << "missing asset " << key;
  }
}

TEST(Assets, TableHoldsExactlyTheFilesOfTheWebFolderByteForByte) {
  const fs::path web = fs::path(VELK_SOURCE_DIR) / "web";
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), web).generic_string());
  }
  for (const EmbeddedAsset& asset : embedded_assets()) {
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.key;
    EXPECT_EQ(*bytes, test::read_file(web / std::string(asset.key).substr(1))) << asset.key;
  }
  EXPECT_EQ(embedded_keys(), on_disk);
}

TEST(Assets, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(find_asset("/index.html"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_EQ(find_asset("/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_asset("/missing.html"), nullptr);
  for (const char* theme : {"slate", "garnet", "crimson", "midnight", "daylight", "emerald"}) {
    EXPECT_NE(find_asset(std::string("/css/themes/") + theme + ".css"), nullptr) << theme;
  }
}

// Each secondary page carries its own script inline.
TEST(Assets, SecondaryPagesCarryTheirScriptInline) {
  for (const char* page : {"/settings.html", "/news.html", "/chat.html"}) {
    const EmbeddedAsset* asset = find_asset(page);
    ASSERT_NE(asset, nullptr) << page;
    auto html = decompress_asset(*asset);
    ASSERT_TRUE(html) << page;
    EXPECT_NE(html->find("<script type=\"module\">"), std::string::npos) << page;
  }
}

// The font folder of the table holds the ten WOFF2 files of the three families and nothing else
// (their licences ship with the program's documents, not as page assets).
TEST(Assets, FontFolderHoldsExactlyTheTenFontFiles) {
  std::set<std::string> fonts;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (!std::string_view(asset.key).starts_with("/assets/fonts/")) continue;
    fonts.insert(std::string(asset.key));
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.key;
    EXPECT_TRUE(bytes->starts_with("wOF2")) << asset.key;
  }
  EXPECT_EQ(fonts, kFontKeys);
}

TEST(Assets, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/js/orders.js", "text/javascript; charset=utf-8"},
      {"/css/app.css", "text/css; charset=utf-8"},
      {"/assets/fonts/a.woff2", "font/woff2"},
      {"/assets/icons/x.svg", "image/svg+xml"},
      {"/assets/icons/x.png", "image/png"},
      {"/data.json", "application/json"},
      {"/unknown.bin", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(Context, DescribesTheMainWindow) {
  const ApplicationContext context = generate_context();
  EXPECT_EQ(context.version, "1.5.0");
  EXPECT_EQ(context.identifier, "com.varno.velk");
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.start_page, "index.html");
  EXPECT_EQ(main.title, "Velkapp");
  EXPECT_EQ(main.width, 1020);
  EXPECT_EQ(main.height, 1200);
  EXPECT_EQ(main.min_width, 1020);
  EXPECT_EQ(context.window_icon.size(), 4096u);
  EXPECT_EQ(context.granted_windows, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace velk
