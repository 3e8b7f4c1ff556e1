// The fake remote services on their own, so the app can be tried offline against them.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/fake_orders.hpp"
#include "support/fake_services.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
}

int main(int argc, char** argv) {
  int port = 8787;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  velk::test::FakeServices services(port);
  // Two sample orders with their details, so a signed-in app shows something at once.
  velk::test::FakeOrderServices orders(services);
  using velk::test::FakeOrderServices;
  orders.set_orders(velk::Json::array({FakeOrderServices::sample_order("RN100000001", "MYLR,PPSW,IBB1"),
                                       FakeOrderServices::sample_order("RN100000002", "MDL3,$PBSB")}));
  orders.set_tasks("RN100000001", FakeOrderServices::sample_tasks("RN100000001"));
  orders.set_tasks("RN100000002", FakeOrderServices::sample_tasks("RN100000002"));
  const std::string base = services.base_url();
  std::printf("fake services listening on %s\n", base.c_str());
  std::printf("start the app with:\n");
  std::printf("  VELK_SIGN_IN_BASE_URL=%s VELK_OWNER_API_BASE_URL=%s \\\n", base.c_str(),
              base.c_str());
  std::printf("  VELK_TASK_GATEWAY_BASE_URL=%s VELK_WEB_SERVICE_BASE_URL=%s build/velkapp\n",
              base.c_str(), base.c_str());
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
