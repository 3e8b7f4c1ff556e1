#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/auth.hpp"
#include "commands/token_protection.hpp"
#include "e2e/e2e.hpp"
#include "net.hpp"
#include "oauth_plugin.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

class LoginWindow : public testing::Test {
 protected:
  // The page must be loaded before a script can run in it, and the fake addresses must be in force
  // before a sign-in starts. The listener is registered once per loaded page, guarded by a flag,
  // while the array is replaced for each test. The handler looks up window.__auth when an event
  // arrives, so an old listener still fills the new array.
  void SetUp() override {
    ASSERT_TRUE(e2e::shell().wait_for_page("main"));
    previous_urls_ = set_service_urls(fake_.urls());
    set_token_key_store(TokenKeyStore::FileOnly);
    set_cached_tokens(std::nullopt);
    script(R"(
      window.__auth = [];
      if (!window.__authListening) {
        window.__authListening = true;
        await window.__VELK__.event.listen("auth://done", (e) => window.__auth.push(e.payload));
      }
      return null;
    )");
  }
  // A test that stopped at a failed assertion may leave its login window open, which would disturb
  // the next sign-in.
  void TearDown() override {
    if (e2e::shell().has_window(kLoginWindowLabel))
      (void)e2e::shell().close_window(kLoginWindowLabel);
    set_service_urls(previous_urls_);
    set_cached_tokens(std::nullopt);
  }

  // A failed run is reported and yields null. Text that does not parse yields a discarded value
  // instead of an exception, so callers can test the type first.
  Json script(const std::string& body) {
    auto result = e2e::shell().run_script("main", body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? Json::parse(*result, nullptr, false) : Json();
  }

  // The "auth://done" payloads the main page has received once `count` arrived (or time ran out).
  Json auth_events(std::size_t count) {
    // The count is a lower bound: the loop ends at once when enough events are there, and extra
    // ones are returned too, so callers compare the exact size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json events;
    do {
      events = script("return window.__auth;");
      if (events.is_array() && events.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return events;
  }

  // Waits until the sign-in service has sent the login window to the callback.
  bool redirected() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fake_.requests_to("/oauth2/v3/authorize").empty()) {
        // One more round trip through the main loop lets the navigation decision run.
        (void)e2e::shell().run_script("main", "return null;");
        // The callers go on to check that no callback or token request was made; without a pause
        // those checks could pass before such a request had time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // GoogleTest builds a new fixture for each test, so the recorded requests start empty and exact
  // counts such as one token post hold.
  test::FakeServices fake_;

 private:
  ServiceUrls previous_urls_;
};

TEST_F(LoginWindow, CapturesTheCodeExchangesItAndTellsTheMainPage) {
  EXPECT_EQ(script(R"(return await window.__VELK__.invoke("auth_start_in_app", {});)"), nullptr);
  const Json events = auth_events(1);
  ASSERT_EQ(events.size(), 1u) << events;
  ASSERT_TRUE(events[0].is_object()) << events;
  EXPECT_TRUE(events[0]["access_token"].is_string());
  EXPECT_EQ(auth_get_saved_tokens(), events[0]);
  // The redirect was caught in the window: the callback page was never loaded.
  EXPECT_TRUE(fake_.requests_to("/void/callback").empty());
  const auto posts = fake_.requests_to("/oauth2/v3/token");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].form().at("grant_type"), "authorization_code");
  // The event can arrive before the window has gone, so allow up to 100 × 20 ms, about two
  // seconds, for it to close.
  for (int i = 0; i < 100 && e2e::shell().has_window(kLoginWindowLabel); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(e2e::shell().has_window(kLoginWindowLabel));
  EXPECT_EQ(auth_events(1).size(), 1u);  // no cancellation after a completed sign-in
}

TEST_F(LoginWindow, RefusesAForeignStateAndClosingEndsTheSignIn) {
  // The redirect now carries a state the app did not issue, so its code must not be exchanged.
  fake_.set_authorize_state_override("forged");
  EXPECT_EQ(script(R"(return await window.__VELK__.invoke("auth_start_in_app", {});)"), nullptr);
  ASSERT_TRUE(redirected());
  e2e::save_screenshot("login-window-foreign-state");
  EXPECT_TRUE(fake_.requests_to("/void/callback").empty());
  EXPECT_TRUE(fake_.requests_to("/oauth2/v3/token").empty());
  EXPECT_TRUE(e2e::shell().has_window(kLoginWindowLabel));

  ASSERT_TRUE(e2e::shell().close_window(kLoginWindowLabel));
  for (int i = 0; i < 100 && e2e::shell().has_window(kLoginWindowLabel); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(e2e::shell().has_window(kLoginWindowLabel));
  // A window closed before it delivered a code ends the sign-in, so the page stops waiting.
  EXPECT_EQ(auth_events(1), Json::array({"login window closed"}));
  EXPECT_TRUE(fake_.requests_to("/oauth2/v3/token").empty());
}

TEST_F(LoginWindow, ItsPagesCannotReadTheClipboard) {
  // A plain page instead of the redirect keeps the login window open on a document where the paste
  // script can run.
  test::FakeAnswer page = test::FakeAnswer::text(200, "<html><body><p>Sign in</p></body></html>");
  page.content_type = "text/html";
  fake_.route("GET", "/oauth2/v3/authorize", [page](const test::RecordedRequest&) { return page; });
  ASSERT_TRUE(e2e::shell().write_clipboard("clipboard secret"));
  EXPECT_EQ(script(R"(return await window.__VELK__.invoke("auth_start_in_app", {});)"), nullptr);
  ASSERT_TRUE(e2e::shell().wait_for_page(kLoginWindowLabel));
  // The same script runs in both windows. The main page's successful paste at the end shows that
  // the clipboard did hold the text, so the empty result in the login window comes from the
  // refusal.
  const std::string paste = R"(
    const area = document.createElement("textarea");
    document.body.appendChild(area);
    area.focus();
    const pasted = document.execCommand("paste");
    const text = area.value;
    area.remove();
    return { pasted, text };
  )";
  auto login = e2e::shell().run_script(kLoginWindowLabel, paste);
  ASSERT_TRUE(login) << login.error();
  const Json in_login = Json::parse(*login);
  EXPECT_EQ(in_login["text"], "") << in_login;
  EXPECT_EQ(in_login["pasted"], false) << in_login;
  // The app's own page may: the setting is per window.
  EXPECT_EQ(script(paste)["text"], "clipboard secret");
}

}  // namespace
}  // namespace velk
