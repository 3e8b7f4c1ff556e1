/*
 * Answers the requests of an order refresh from one block of state that a test can rewrite while
 * the server is running. The constructor fills that state with the sample answers and registers
 * the route handlers; the setters then replace single answers, and the next request sees the
 * change. Setters run on the test's thread and handlers on the server's, so both take the state's
 * mutex. A handler runs only when no scripted answer is queued for its method and path, so a
 * scripted answer also skips the token check.
 */
#include "support/fake_orders.hpp"

#include <fmt/format.h>

#include <optional>

namespace velk::test {

namespace {

// The owner API's answer to a request without a bearer token, or with one that was revoked.
std::optional<FakeAnswer> refuse_token(const FakeServices& services, const RecordedRequest& r) {
  // Header names were put in lower case when the request was recorded, so this one spelling finds
  // the header however the client wrote it.
  const auto auth = r.headers.find("authorization");
  // "Bearer " is 7 characters long, so a longer value has at least one character of token: "Bearer
  // x" (8) passes, while "Bearer " alone (7) gets the 401.
  if (auth == r.headers.end() || auth->second.size() <= 7 || !auth->second.starts_with("Bearer ")) {
    return FakeAnswer::json(Json{{"error", "unauthorized"}}, 401);
  }
  // Only revoked tokens are turned down here. A token that was never handed out passes, so a test
  // can use a made-up one without signing in first.
  if (services.access_token_revoked(auth->second.substr(7))) {
    return FakeAnswer::json(Json{{"error", "invalid_token"}}, 401);
  }
  return std::nullopt;
}

}  // namespace

// The handlers share ownership of the state, so the routes keep working if this object is
// destroyed before the server.
FakeOrderServices::FakeOrderServices(FakeServices& services) : state_(std::make_shared<State>()) {
  state_->orders_answer = Json{{"response", Json::array()}};
  state_->option_codes = sample_option_codes_answer();
  state_->app_profile = sample_app_profile_answer();
  state_->report = Json{{"ok", true}};
  // A local copy is needed for the captures: naming state_ in a lambda would capture `this` and
  // tie the handlers to this object's lifetime.
  auto state = state_;
  services.route("GET", "/api/1/users/orders", [state, &services](const RecordedRequest& r) {
    // The token check takes the mutex of FakeServices, so it runs before the state's mutex is
    // locked and the two are not held together.
    if (auto refused = refuse_token(services, r)) return *refused;
    std::lock_guard lock(state->mutex);
    return FakeAnswer::json(state->orders_answer);
  });
  services.route("GET", "/tasks", [state, &services](const RecordedRequest& r) {
    if (auto refused = refuse_token(services, r)) return *refused;
    const auto reference = r.params.find("referenceNumber");
    std::lock_guard lock(state->mutex);
    // The failure is tested after the token but before the reference: a revoked token still gets
    // 401 during an outage, while a missing or unknown reference gets the failure instead of 400
    // or 404.
    if (state->tasks_failure) return *state->tasks_failure;
    if (reference == r.params.end()) return FakeAnswer::text(400, "referenceNumber missing");
    const auto it = state->tasks.find(reference->second);
    if (it == state->tasks.end()) return FakeAnswer::text(404, "order not found");
    return FakeAnswer::json(it->second);
  });
  services.route("GET", "/get/option_codes.php", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    return FakeAnswer::json(state->option_codes);
  });
  services.route("GET", "/get/zezuv_app_version.php", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    return FakeAnswer::json(state->app_profile);
  });
  services.route("POST", "/push/option_codes.php", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    return FakeAnswer::json(state->report);
  });
  services.route("GET", "/configurator/compositor", [](const RecordedRequest& r) {
    // Only the presence of each name is checked, so "size=" with no value passes. The answer names
    // the first one missing in this order: without "view" and "size" it says "view missing".
    for (const char* key : {"options", "view", "model", "size", "bkba_opt"}) {
      if (!r.params.contains(key)) return FakeAnswer::text(400, fmt::format("{} missing", key));
    }
    FakeAnswer picture = FakeAnswer::text(200, sample_picture());
    picture.content_type = "image/png";
    return picture;
  });
}

// Takes no lock itself, because set_orders_answer locks the same non-recursive mutex.
void FakeOrderServices::set_orders(Json orders) {
  set_orders_answer(Json{{"response", std::move(orders)}});
}

void FakeOrderServices::set_orders_answer(Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->orders_answer = std::move(answer);
}

// A second call for the same reference replaces the first answer; answers for other references
// stay.
void FakeOrderServices::set_tasks(const std::string& reference, Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->tasks[reference] = std::move(answer);
}

// Passing nullopt ends the outage, and the answers stored by set_tasks come back unchanged.
void FakeOrderServices::set_tasks_failure(std::optional<FakeAnswer> answer) {
  std::lock_guard lock(state_->mutex);
  state_->tasks_failure = std::move(answer);
}

void FakeOrderServices::set_option_codes_answer(Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->option_codes = std::move(answer);
}

void FakeOrderServices::set_app_profile_answer(Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->app_profile = std::move(answer);
}

void FakeOrderServices::set_report_answer(Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->report = std::move(answer);
}

Json FakeOrderServices::sample_order(const std::string& reference, const std::string& options) {
  return Json{{"referenceNumber", reference},
              {"orderStatus", "BOOKED"},
              {"modelCode", "my"},
              {"vin", nullptr},
              {"locale", "de_DE"},
              {"mktOptions", options}};
}

// The reference is only written into the order details. For the "/tasks" route to find this
// answer, it must also be stored with set_tasks under that reference.
Json FakeOrderServices::sample_tasks(const std::string& reference) {
  return Json{
      {"tasks",
       {{"registration",
         {{"orderDetails",
           {{"vehicleRoutingLocation", 3001},
            {"vehicleOdometer", 12},
            {"vehicleOdometerType", "KM"},
            {"reservationDate", "2026-03-01T10:00:00Z"},
            {"referenceNumber", reference}}}}},
        {"scheduling",
         {{"deliveryWindowDisplay", "May 12 - May 30"},
          {"deliveryAppointmentDate", nullptr},
          {"deliveryAddressTitle", "Berlin Delivery Centre"}}},
        {"finalPayment",
         {{"data",
           {{"etaToDeliveryCenter", "2026-05-10"},
            {"amountDue", 45990.0},
            {"accountBalance", 0},
            {"paymentDetails", Json::array({{{"amountPaid", 250}, {"paymentType", "CARD"}}})}}}}}}}};
}

// The entries differ in their optional fields on purpose of coverage: the first has a short label,
// the second an update date, the third neither, so a reader of this list meets absent fields.
Json FakeOrderServices::sample_option_codes_answer() {
  return Json{{"ok", true},
              {"fetched_at", "2026-12-01T08:00:00+00:00"},
              {"last_updated", "2026-11-30"},
              {"option_codes",
               Json::array({{{"code", "MYLR"},
                             {"category", "models"},
                             {"label_en", "Model Y Long Range Dual Motor AWD"},
                             {"label_en_short", "Model Y - AWD LR"}},
                            {{"code", "PPSW"},
                             {"category", "paints"},
                             {"label_en", "Pearl White Multi-Coat Paint"},
                             {"updated_at", "2026-10-01"}},
                            {{"code", "IBB1"},
                             {"category", "interiors"},
                             {"label_en", "All Black Premium Interior"}}})}};
}

std::string FakeOrderServices::sample_picture() {
  // Unsigned elements are needed because values such as 0x89 do not fit a signed char, and brace
  // initialization rejects a narrowing constant.
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x2d,
      0xff, 0xe9, 0xd3, 0x00, 0x00, 0x00, 0x37, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xcf,
      0x41, 0x09, 0x00, 0x00, 0x08, 0x04, 0xb0, 0x8b, 0x63, 0x6c, 0xd3, 0x99, 0xc3, 0x0c, 0x3e,
      0x85, 0xc1, 0x0a, 0x2c, 0x53, 0xfd, 0x5a, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
      0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
      0xae, 0x16, 0xc8, 0x1e, 0x70, 0xc4, 0xe9, 0x1d, 0x6f, 0xec, 0x00, 0x00, 0x00, 0x00, 0x49,
      0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the picture contains zero bytes; building the string
  // from the pointer alone would cut it at the first one.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

Json FakeOrderServices::sample_app_profile_answer() {
  return Json{{"ok", true},
              {"fetched_at", "2026-12-01T08:00:00+00:00"},
              {"zezuv_app_profile", {{"app_version", "4.54.0-4100"}}}};
}

}  // namespace velk::test
