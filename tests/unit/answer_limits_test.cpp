// Every answer the services send is read only up to a limit that fits what it carries: a few
// fields answer with a few fields, whatever the server sends.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/auth.hpp"
#include "commands/banner.hpp"
#include "commands/orders.hpp"
#include "commands/telemetry.hpp"
#include "settings_store.hpp"
#include "support/fake_orders.hpp"
#include "support/orders_calls.hpp"
#include "support/sign_in_env.hpp"

namespace velk {
namespace {

using test::FakeAnswer;

// A JSON object of exactly `size` bytes whose member "access_token" and "id" make it a usable
// token answer and a new banner.
std::string answer_of(std::size_t size) {
  // The filler takes what the head and the two closing bytes leave: the head has 44 bytes, so a
  // size of 100 gives 54 letters. A size below 46 would wrap around in the unsigned subtraction.
  const std::string head = R"({"access_token":"a","id":5,"ok":true,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Sends each kind of small request twice, once with an answer of exactly the limit and once with
// one byte more, and reads from the network status whether the answer was accepted.
TEST(AnswerLimits, SmallAnswersArePastTheirLimitOneByteLater) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string_view label;
    // What the call returns is not compared here; the verdict comes from the status recorded under
    // the label.
    std::function<void(test::SignInEnv&)> send;
  };
  const Case cases[] = {
      {"token exchange", "POST", "/oauth2/v3/token", labels::kAuthExchange,
       [](test::SignInEnv&) { (void)auth_exchange_code("code", "verifier", false); }},
      {"token refresh", "POST", "/oauth2/v3/token", labels::kAuthRefresh,
       [](test::SignInEnv&) { (void)auth_refresh_token("rt", false); }},
      {"banner fetch", "POST", "/get/banner.php", labels::kBannerFetch,
       [](test::SignInEnv&) { (void)refresh_banners(); }},
      {"banner click", "POST", "/push/banner_clicked.php", labels::kBannerClick,
       [](test::SignInEnv& env) {
         // The banner list on disk holds banner 3 before the click names it.
         test::write_file(env.paths.private_dir / "banners.json", R"([{"id":3}])");
         banner_mark_clicked(3);
       }},
      {"usage report", "POST", std::string(kUsageReportPath), labels::kTelemetry,
       [](test::SignInEnv& env) { (void)send_usage_report(env.paths, Json::object()); }},
      {"option-code report", "POST", "/push/option_codes.php", labels::kOptionCodesReport,
       [](test::SignInEnv& env) {
         // The report goes out as part of fetching orders, so the fetch needs an order with its
         // tasks. The fetch has to succeed for both sizes, even when the answer to its report is
         // too large.
         test::FakeOrderServices orders(env.fake);
         orders.set_orders(Json::array({test::FakeOrderServices::sample_order("R1", "MYLR")}));
         orders.set_tasks("R1", test::FakeOrderServices::sample_tasks("R1"));
         ASSERT_TRUE(orders_fetch("t", false, std::nullopt, false));
       }},
  };
  for (const Case& c : cases) {
    for (const std::size_t size : {kSmallAnswerLimit, kSmallAnswerLimit + 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
      test::SignInEnv env;
      SettingsStore store = load_settings(env.paths.settings_path);
      // Set before the request goes out, so no case runs with the consent unset.
      ASSERT_TRUE(settings_set_value(store, "telemetry-consent", true));
      env.fake.script(c.method, c.path, {FakeAnswer::text(200, answer_of(size))});
      c.send(env);
      ASSERT_EQ(env.fake.requests_to(c.path).size(), 1u);
      const Json status = network_status();
      // Errors are filed under the host and then the label; a null pointer means that nothing was
      // recorded for this request.
      const Json* error = json_at_pointer(status, "/127.0.0.1/" + std::string(c.label));
      if (size <= kSmallAnswerLimit) {
        EXPECT_EQ(error, nullptr) << status;
      } else {
        ASSERT_NE(error, nullptr) << status;
        // The limit itself is still allowed; the first byte beyond it turns the answer into this
        // error.
        EXPECT_EQ(*error, "too large: the answer is larger than 64 KiB");
      }
    }
  }
}

}  // namespace
}  // namespace velk
