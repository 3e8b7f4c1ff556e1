// The requests of an order's details: the API headers and the request locale sent with them.
#include "commands/orders.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "settings_store.hpp"
#include "support/orders_calls.hpp"
#include "support/orders_env.hpp"
#include "orders_test_helpers.hpp"

namespace velk {
namespace {

using test::kRequestId;
using test::OrdersEnv;

// Dereferences the result unchecked, so it is meant for literals known to be valid JSON.
Json parse(const std::string& text) { return *parse_json(text); }

// --- the request locale ---

TEST(OrdersFetch, RequestLocaleFollowsTheMode) {
  struct Case {
    const char* name;
    Json settings;       // stored before the refresh
    const char* locale;  // the orders' "locale", or null for none
    std::string query;   // deviceLanguage and deviceCountry sent
    Json language_api;   // stored afterwards
    Json locale_zezuv;   // stored afterwards (null: not recorded)
  };
  // The locale sent is split at the underscore, as in it_IT giving deviceLanguage=it and
  // deviceCountry=IT. The orders' locale is recorded even in modes that ignore it, but does not
  // replace one already recorded: fr_FR stays although the order says de_DE. Without either, the
  // system locale is used and locale_zezuv stays unrecorded.
  const std::vector<Case> cases = {
      {"en ignores the orders", parse(R"({"language_api_mode": "en"})"), "de_DE",
       "deviceLanguage=en&deviceCountry=US", "en", "de_DE"},
      {"system ignores the orders",
       parse(R"({"language_api_mode": "system", "locale_system": "it_IT"})"), "de_DE",
       "deviceLanguage=it&deviceCountry=IT", "it", "de_DE"},
      {"zezuv takes the recorded locale first",
       parse(R"({"language_api_mode": "zezuv", "locale_zezuv": "fr_FR"})"), "de_DE",
       "deviceLanguage=fr&deviceCountry=FR", "fr", "fr_FR"},
      {"zezuv learns from the orders", parse(R"({"locale_system": "it_IT"})"), " nl_NL ",
       "deviceLanguage=nl&deviceCountry=NL", "nl", "nl_NL"},
      {"no locale in the orders", parse(R"({"language_api_mode": "zezuv", "locale_system": "it_IT"})"),
       nullptr, "deviceLanguage=it&deviceCountry=IT", "it", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps the settings one fetch stores from deciding the next
    // case's locale.
    OrdersEnv env;
    {
      // The store lives only in this block, so it is gone before orders_fetch works with the same
      // settings file.
      SettingsStore store = load_settings(env.paths.settings_path);
      for (const auto& [key, value] : c.settings.items()) {
        ASSERT_TRUE(settings_set_value(store, key, value));
      }
    }
    Json order = parse(R"({"referenceNumber": "R1"})");
    // For a null locale the member is left out altogether rather than set to null.
    if (c.locale) order["locale"] = c.locale;
    env.orders.set_orders(Json::array({order}));
    env.orders.set_tasks("R1", parse(R"({"tasks": {}})"));
    ASSERT_TRUE(orders_fetch("t", false, std::nullopt, false));
    const auto tasks = env.fake.requests_to("/tasks");
    ASSERT_EQ(tasks.size(), 1u);
    // Compared as a prefix, since the value of appVersion is not what this test fixes.
    EXPECT_TRUE(tasks[0].query.starts_with(c.query + "&referenceNumber=R1&appVersion="))
        << tasks[0].query;
    const SettingsStore after = load_settings(env.paths.settings_path);
    // The null default makes an absent setting compare equal to the null in the table.
    EXPECT_EQ(after.values.value("language_api", Json()), c.language_api);
    EXPECT_EQ(after.values.value("locale_zezuv", Json()), c.locale_zezuv);
  }
}

// --- headers ---

TEST(ApiHeaders, FixedHeadersAndAFreshRequestId) {
  const ZezuvAppProfile profile{"1-2", "Agent / with blanks", "X/agent"};
  const HeaderMap first = build_api_headers("tok", profile);
  const HeaderMap second = build_api_headers("tok", profile);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first.at("Authorization"), "Bearer tok");
  EXPECT_EQ(first.at("User-Agent"), "Agent / with blanks");
  EXPECT_EQ(first.at("X-Zezuv-User-Agent"), "X/agent");
  // The profile and token are the same in both calls, so the id must be made anew for each set of
  // headers.
  EXPECT_NE(first.at("X-Request-Id"), second.at("X-Request-Id"));
  // An empty token is no error here: the scheme and its trailing blank remain.
  EXPECT_EQ(build_api_headers("", profile).at("Authorization"), "Bearer ");
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(std::regex_match(new_request_id(), kRequestId));
}

}  // namespace
}  // namespace velk
