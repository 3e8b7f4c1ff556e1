// The settings and news pages in the real window against the real commands: they build from
// the native answers, and what the settings page saves is what the settings file then holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config.hpp"
#include "settings_store.hpp"
#include "e2e/e2e.hpp"

namespace velk {
namespace {

class SecondaryPages : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::shell().wait_for_page("main")); }
  // The other window tests expect the orders page.
  void TearDown() override { go_to("index.html"); }

  Json script(const std::string& body) {
    auto result = e2e::shell().run_script("main", body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? Json::parse(*result, nullptr, false) : Json();
  }

  // Navigates from the page, then waits (bounded) until the window shows the new address and
  // has finished loading it.
  void go_to(const std::string& page) {
    script("setTimeout(() => { window.location.href = " + Json(page).dump() + "; }, 0); return null;");
    const std::string wanted = "velk://app/" + page;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (e2e::shell().window_url("main").value_or("") != wanted &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(e2e::shell().window_url("main").value_or(""), wanted);
    ASSERT_TRUE(e2e::shell().wait_for_page("main"));
  }

  // Waits in the page (at most 10 s) until `selector` matches.
  Json wait_for(const std::string& selector) {
    return script(R"(
      const selector = )" + Json(selector).dump() + R"(;
      if (!document.querySelector(selector)) {
        await Promise.race([
          new Promise((resolve) => {
            const watch = new MutationObserver(() => {
              if (document.querySelector(selector)) { watch.disconnect(); resolve(); }
            });
            watch.observe(document, { subtree: true, childList: true, attributes: true });
          }),
          new Promise((resolve) => setTimeout(resolve, 10000)),
        ]);
      }
      return Boolean(document.querySelector(selector));
    )");
  }
};

TEST_F(SecondaryPages, SettingsPageLoadsAndSavesThroughTheRealCommands) {
  // The import question is settled, so the page goes straight to its settings.
  script(R"(localStorage.setItem("storage.import.state", "skip"); return null;)");
  go_to("settings.html");
  ASSERT_EQ(wait_for("#theme-select"), true);
  const Json view = script(R"(
    return {
      title: document.title,
      sections: [...document.querySelectorAll("#details > .section")].map((n) => n.dataset.sectionKey),
      themes: [...document.querySelectorAll("#theme-select option")].map((o) => o.value),
      languages: [...document.querySelectorAll("#language-ui-select option")].map((o) => o.value),
    };
  )");
  EXPECT_EQ(view["title"], "Settings - VELK");
  EXPECT_EQ(view["sections"], Json::parse(R"(["privacy","layout","details-layout","actions"])"));
  EXPECT_EQ(view["themes"], Json::parse(R"(["crimson","daylight","emerald","garnet","midnight","slate"])"));
  EXPECT_NE(std::find(view["languages"].begin(), view["languages"].end(), "en"), view["languages"].end());

  script(R"(
    document.getElementById("mask-tail-select-rn").value = "8";
    document.getElementById("theme-select").value = "emerald";
    document.getElementById("save-settings").click();
    return null;
  )");
  ASSERT_EQ(wait_for(".toast--success"), true);
  EXPECT_EQ(script(R"(return document.querySelector(".toast--success .toast-body").textContent;)"),
            "Settings saved.");
  const Json saved = load_settings(app_paths().settings_path).values;
  EXPECT_EQ(saved.value("privacy.mask_tail_rn", Json()), Json(8));
  EXPECT_EQ(saved.value("ui.theme", Json()), Json("emerald"));
  EXPECT_EQ(saved.value("language_api_mode", Json()), Json("zezuv"));
  // Nobody decided on telemetry: a Save of other settings records no refusal.
  EXPECT_FALSE(saved.contains("telemetry-consent"));
  e2e::save_screenshot("settings-page");
}

// The chat page is left to the page tests: its frame would reach for the chat's outside host.
TEST_F(SecondaryPages, NewsPageBuildsFromTheRealBannerList) {
  go_to("news.html");
  ASSERT_EQ(wait_for("#details > div"), true);
  EXPECT_EQ(script(R"(return [document.title, document.getElementById("details").textContent];)"),
            Json::parse(R"(["News - VELK", "No news available."])"));
}

}  // namespace
}  // namespace velk
