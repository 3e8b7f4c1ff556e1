// The fake remote services on their own, so the app can be tried offline against them, and so
// the end-to-end tests can drive the real app against them. Those tests read and reset the record
// through the control routes under /_fake/, which are left out of the record they return.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/fake_orders.hpp"
#include "support/fake_services.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;

constexpr std::string_view kControlPrefix = "/_fake/";

velk::Json request_json(const velk::test::RecordedRequest& r) {
  velk::Json params = velk::Json::object();
  for (const auto& [name, value] : r.params) params[name] = value;
  velk::Json headers = velk::Json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  return velk::Json{{"method", r.method}, {"path", r.path},       {"query", r.query},
                    {"params", params},   {"headers", headers}, {"body", r.body}};
}

void install_control_routes(velk::test::FakeServices& services,
                            velk::test::FakeOrderServices orders) {
  using velk::test::FakeAnswer;
  using velk::test::RecordedRequest;
  // {"orders": [...], "tasks": {reference: answer}}: what the owner API lists from now on and
  // what the task gateway answers for each reference.
  services.route("POST", "/_fake/owner-api", [orders](const RecordedRequest& r) mutable {
    velk::Json body = velk::Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.value("orders", velk::Json()).is_array() ||
        !body.value("tasks", velk::Json()).is_object()) {
      return FakeAnswer::text(400, "expected {\"orders\": [...], \"tasks\": {...}}");
    }
    orders.set_orders(body["orders"]);
    for (const auto& [reference, answer] : body["tasks"].items()) orders.set_tasks(reference, answer);
    return FakeAnswer::json(nullptr);
  });
  // {"status": N, "body": text} or {"drop": true}: the task gateway answers every request so
  // from now on; {} ends that.
  services.route("POST", "/_fake/task-gateway", [orders](const RecordedRequest& r) mutable {
    velk::Json body = velk::Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return FakeAnswer::text(400, "expected {\"status\": N, \"body\": \"...\"}, {\"drop\": true} or {}");
    }
    if (body.value("drop", false)) {
      orders.set_tasks_failure(FakeAnswer::dropped());
    } else if (body.contains("status") && body["status"].is_number_integer()) {
      orders.set_tasks_failure(FakeAnswer::text(body["status"].get<int>(), body.value("body", std::string())));
    } else {
      orders.set_tasks_failure(std::nullopt);
    }
    return FakeAnswer::json(nullptr);
  });
  // {"refresh": bool}: the access tokens handed out so far (and with "refresh" the refresh
  // tokens) are refused from now on.
  services.route("POST", "/_fake/revoke-tokens", [&services](const RecordedRequest& r) {
    velk::Json body = velk::Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.value("refresh", velk::Json()).is_boolean()) {
      return FakeAnswer::text(400, "expected {\"refresh\": true|false}");
    }
    services.revoke_tokens(body["refresh"].get<bool>());
    return FakeAnswer::json(nullptr);
  });
  services.route("GET", "/_fake/requests", [&services](const RecordedRequest&) {
    velk::Json list = velk::Json::array();
    for (const auto& r : services.requests()) {
      if (!r.path.starts_with(kControlPrefix)) list.push_back(request_json(r));
    }
    return FakeAnswer::json(list);
  });
  services.route("POST", "/_fake/requests/clear", [&services](const RecordedRequest&) {
    services.clear_requests();
    return FakeAnswer::json(nullptr);
  });
}
}  // namespace

int main(int argc, char** argv) {
  int port = 8787;
  int delay_ms = 0;
  std::optional<std::pair<std::string, std::string>> offered;  // version, archive path
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--offer-update" && i + 2 < argc) {
      offered.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--delay-ms N] [--offer-update VERSION ARCHIVE]\n",
                   argv[0]);
      return 2;
    }
  }
  // A release archive (scripts/release.sh writes one) offered as the given version, so the
  // in-app update can be tried from start to end on this machine.
  std::string archive;
  if (offered) {
    std::ifstream in(offered->second, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", offered->second.c_str());
      return 2;
    }
    archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  velk::test::FakeServices services(port);
  // Every answer, the control routes' too, waits this long: a slow service for the start-up bench.
  services.set_answer_delay(std::chrono::milliseconds(delay_ms));
  // Two sample orders with their details, so a signed-in app shows something at once.
  velk::test::FakeOrderServices orders(services);
  using velk::test::FakeOrderServices;
  orders.set_orders(velk::Json::array({FakeOrderServices::sample_order("RN100000001", "MYLR,PPSW,IBB1"),
                                       FakeOrderServices::sample_order("RN100000002", "MDL3,$PBSB")}));
  orders.set_tasks("RN100000001", FakeOrderServices::sample_tasks("RN100000001"));
  orders.set_tasks("RN100000002", FakeOrderServices::sample_tasks("RN100000002"));
  install_control_routes(services, orders);
  if (offered) {
    const std::string file = std::filesystem::path(offered->second).filename().string();
    services.publish_update(offered->first, file, std::move(archive));
    std::printf("offering version %s: %s\n", offered->first.c_str(),
                services.download_url(file).c_str());
  }
  const std::string base = services.base_url();
  std::printf("fake services listening on %s\n", base.c_str());
  std::printf("start the app with:\n");
  std::printf("  VELK_SIGN_IN_BASE_URL=%s VELK_OWNER_API_BASE_URL=%s \\\n", base.c_str(),
              base.c_str());
  std::printf("  VELK_TASK_GATEWAY_BASE_URL=%s VELK_COMPOSITOR_BASE_URL=%s \\\n", base.c_str(),
              base.c_str());
  std::printf("  VELK_WEB_SERVICE_BASE_URL=%s build/velkapp\n", base.c_str());
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
