#pragma once
// The routes of the order refresh on the fake services: Zezuv's owner API ("/api/1/users/orders")
// and task gateway ("/tasks"), and the project's option-code list, app profile and option-code
// report; and the vehicle picture of the orders page ("/configurator/compositor"). Answers are set
// per test; scripted failures go through FakeServices::script. Both Zezuv routes refuse (401)
// access tokens that FakeServices::revoke_tokens revoked.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_services.hpp"

namespace velk::test {

class FakeOrderServices {
 public:
  // Installs the routes on `services` with the sample answers below.
  explicit FakeOrderServices(FakeServices& services);

  // The owner API answers {"response": orders}; set_orders_answer replaces the whole answer.
  void set_orders(Json orders);
  void set_orders_answer(Json answer);
  // The task gateway's answer for one reference; unknown references answer 404.
  void set_tasks(const std::string& reference, Json answer);
  // While set, the task gateway answers every request with this (a status, a dropped
  // connection), whatever the reference: a gateway that is down.
  void set_tasks_failure(std::optional<FakeAnswer> answer);
  void set_option_codes_answer(Json answer);
  void set_app_profile_answer(Json answer);
  void set_report_answer(Json answer);

  // A small owner-API order and its task details.
  static Json sample_order(const std::string& reference, const std::string& options);
  static Json sample_tasks(const std::string& reference);
  static Json sample_option_codes_answer();
  static Json sample_app_profile_answer();
  // The picture the compositor route answers: a 64 x 32 PNG of one colour, RGB 230 40 160.
  static std::string sample_picture();

 private:
  struct State {
    std::mutex mutex;
    Json orders_answer;
    std::map<std::string, Json> tasks;
    std::optional<FakeAnswer> tasks_failure;
    Json option_codes;
    Json app_profile;
    Json report;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velk::test
