#include "support/fake_orders.hpp"

#include <fmt/format.h>

namespace velk::test {

FakeOrderServices::FakeOrderServices(FakeServices& services) : state_(std::make_shared<State>()) {
  state_->orders_answer = Json{{"response", Json::array()}};
  state_->option_codes = sample_option_codes_answer();
  state_->app_profile = sample_app_profile_answer();
  state_->report = Json{{"ok", true}};
  auto state = state_;
  services.route("GET", "/api/1/users/orders", [state](const RecordedRequest& r) {
    const auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second.size() <= 7 || !auth->second.starts_with("Bearer ")) {
      return FakeAnswer::json(Json{{"error", "unauthorized"}}, 401);
    }
    std::lock_guard lock(state->mutex);
    return FakeAnswer::json(state->orders_answer);
  });
  services.route("GET", "/tasks", [state](const RecordedRequest& r) {
    const auto reference = r.params.find("referenceNumber");
    std::lock_guard lock(state->mutex);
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
}

void FakeOrderServices::set_orders(Json orders) {
  set_orders_answer(Json{{"response", std::move(orders)}});
}

void FakeOrderServices::set_orders_answer(Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->orders_answer = std::move(answer);
}

void FakeOrderServices::set_tasks(const std::string& reference, Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->tasks[reference] = std::move(answer);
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

Json FakeOrderServices::sample_app_profile_answer() {
  return Json{{"ok", true},
              {"fetched_at", "2026-12-01T08:00:00+00:00"},
              {"zezuv_app_profile", {{"app_version", "4.54.0-4100"}}}};
}

}  // namespace velk::test
