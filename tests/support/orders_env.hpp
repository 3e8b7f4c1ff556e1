#pragma once
// Everything an order-refresh test sets up: the fake services as every endpoint with the order
// routes installed, an emptied data folder, no endpoint overrides in the environment, an empty
// network status and a back-off that only records its waits and moves a clock of its own.
#include <chrono>
#include <vector>

#include "net.hpp"
#include "support/fake_orders.hpp"
#include "support/fake_services.hpp"
#include "support/retry_time.hpp"
#include "support/test_env.hpp"

namespace velk::test {

class OrdersEnv {
 public:
  OrdersEnv()
      : orders(fake),
        paths(fresh_app_paths()),
        codes_url_("ZEZUV_OPTION_CODES_URL", std::nullopt),
        profile_url_("ZEZUV_APP_PROFILE_URL", std::nullopt),
        report_url_("ZEZUV_OPTION_CODES_REPORT_URL", std::nullopt),
        telemetry_path_("ZEZUV_TELEMETRY_SETTINGS_PATH", std::nullopt) {
    previous_urls_ = set_service_urls(fake.urls());
    clear_network_status();
  }
  ~OrdersEnv() {
    set_service_urls(previous_urls_);
    clear_network_status();
  }

  FakeServices fake;
  FakeOrderServices orders;
  const AppPaths& paths;
  FakeRetryTime retry_time;
  std::vector<std::int64_t>& waits = retry_time.waits;

 private:
  EnvGuard codes_url_;
  EnvGuard profile_url_;
  EnvGuard report_url_;
  EnvGuard telemetry_path_;
  ServiceUrls previous_urls_;
};

}  // namespace velk::test
