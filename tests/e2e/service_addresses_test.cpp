// No test of the window program may reach the real services: whatever a test or the window's own
// start-up asks of a service goes to this machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/auth.hpp"
#include "commands/banner.hpp"
#include "commands/orders.hpp"
#include "net.hpp"
#include "reference_data.hpp"

namespace velk {
namespace {

bool on_this_machine(const std::string& url) { return url.starts_with("http://127.0.0.1:"); }

struct Address {
  const char* what;
  std::string url;
};

// Run twice, so that a test in between does not decide whether the next one is covered.
void expect_every_address_on_this_machine() {
  const ServiceUrls urls = service_urls();
  const Address addresses[] = {
      {"sign-in", urls.sign_in},
      {"owner API", urls.owner_api},
      {"task gateway", urls.task_gateway},
      {"compositor", urls.compositor},
      {"web service", urls.web_service},
      {"token endpoint", token_endpoint_url()},
      {"option codes", option_codes_url()},
      {"option-code report", option_codes_report_url()},
      {"app profile", app_profile_url()},
      {"banner", banner_get_url()},
      {"banner click", banner_push_url()},
  };
  for (const Address& address : addresses) {
    EXPECT_TRUE(on_this_machine(address.url)) << address.what << ": " << address.url;
  }
  // Programs a test starts (the app itself) inherit the addresses.
  for (const char* name : {"VELK_SIGN_IN_BASE_URL", "VELK_OWNER_API_BASE_URL",
                           "VELK_TASK_GATEWAY_BASE_URL", "VELK_COMPOSITOR_BASE_URL",
                           "VELK_WEB_SERVICE_BASE_URL"}) {
    const char* value = std::getenv(name);
    EXPECT_TRUE(value && on_this_machine(value)) << name;
  }
}

TEST(TestSetup, EveryServiceAddressIsOnThisMachine) { expect_every_address_on_this_machine(); }

TEST(TestSetup, AServiceAddressATestChangedIsOnThisMachineAgainForTheNext) {
  (void)set_service_urls(ServiceUrls{"https://a.invalid", "https://b.invalid", "https://c.invalid",
                                     "https://d.invalid", "https://e.invalid"});
  // Left in place on purpose: the program must not leave the next test with it.
  SUCCEED();
}

TEST(TestSetup, TheNextTestFindsEveryAddressOnThisMachineAgain) {
  expect_every_address_on_this_machine();
}

}  // namespace
}  // namespace velk
