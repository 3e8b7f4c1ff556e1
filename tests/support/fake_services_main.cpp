// The fake remote services on their own, so the app can be tried offline against them, and so
// the end-to-end tests can drive the real app against them. Those tests read and reset the record
// through the control routes under /_fake/, which are left out of the record they return.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// The account's orders as the owner API lists them and each order's tasks as the task gateway
// answers them; set whole through POST /_fake/owner-api {"orders": [...], "tasks": {ref: {...}}}.
struct OwnerAccount {
  std::mutex mutex;
  velk::Json orders = velk::Json::array();
  velk::Json tasks = velk::Json::object();
};

bool has_bearer(const velk::test::RecordedRequest& r) {
  const auto it = r.headers.find("authorization");
  return it != r.headers.end() && it->second.starts_with("Bearer ") && it->second.size() > 7;
}

void install_control_routes(velk::test::FakeServices& services, OwnerAccount& account) {
  using velk::test::FakeAnswer;
  using velk::test::RecordedRequest;
  services.route("GET", "/api/1/users/orders", [&account](const RecordedRequest& r) {
    if (!has_bearer(r)) return FakeAnswer::text(401, "missing bearer token");
    std::lock_guard lock(account.mutex);
    return FakeAnswer::json(velk::Json{{"response", account.orders},
                                       {"count", account.orders.size()}});
  });
  services.route("GET", "/tasks", [&account](const RecordedRequest& r) {
    if (!has_bearer(r)) return FakeAnswer::text(401, "missing bearer token");
    const auto ref = r.params.find("referenceNumber");
    std::lock_guard lock(account.mutex);
    if (ref == r.params.end() || !account.tasks.contains(ref->second)) {
      return FakeAnswer::text(404, "unknown order");
    }
    return FakeAnswer::json(account.tasks[ref->second]);
  });
  services.route("POST", "/_fake/owner-api", [&account](const RecordedRequest& r) {
    velk::Json body = velk::Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.value("orders", velk::Json()).is_array() ||
        !body.value("tasks", velk::Json()).is_object()) {
      return FakeAnswer::text(400, "expected {\"orders\": [...], \"tasks\": {...}}");
    }
    std::lock_guard lock(account.mutex);
    account.orders = body["orders"];
    account.tasks = body["tasks"];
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
  OwnerAccount account;  // outlives the server, whose handlers use it
  velk::test::FakeServices services(port);
  install_control_routes(services, account);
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
