// The requests of an order's details from the task gateway: the API headers, the request locale
// of a refresh, the details address, and the outcome of one request told apart as a failure of
// the gateway or of the order.
#include <fmt/format.h>

#include "commands/orders.hpp"
#include "commands/orders_detail.hpp"
#include "locale.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velk {

namespace {

constexpr std::string_view kTasksPath = "/tasks";

// The failures of a details request that tell of the gateway rather than of the order: no
// answer, a server error (or a body that is no JSON or was cut off), too many requests, a refused
// token.
bool is_gateway_failure(const NetError& error) {
  switch (error.kind) {
    case NetFailure::NoAnswer:
    case NetFailure::CutOff:
    case NetFailure::NotJson:
    case NetFailure::Refused:
      return true;
    case NetFailure::Status:
      // The client errors that are about the order asked for; every other status is the gateway's.
      return error.status != 400 && error.status != 403 && error.status != 404 &&
             error.status != 422;
    case NetFailure::NotSent:
    case NetFailure::TooManyBytes:
    case NetFailure::TooManyValues:
    case NetFailure::NotSaved:
      return false;
  }
  return false;
}

}  // namespace

namespace orders_detail {

Json empty_details() { return Json{{"tasks", Json::object()}}; }

Json details_diagnostic(const std::string& reference, const std::string& message) {
  return Json{{"status", "error"}, {"order_id", reference}, {"error", message}};
}

std::string too_deep_message(std::string_view what) {
  return fmt::format("{} nested more than {} levels deep", what, kOrderAnswerDepth);
}

}  // namespace orders_detail

namespace {

using orders_detail::details_diagnostic;
using orders_detail::empty_details;
using orders_detail::too_deep_message;

// A refused order (422) shows the gateway's reason; every other failure its message.
Json details_diagnostic(const std::string& reference, const NetError& error) {
  if (error.kind == NetFailure::Status && error.status == 422) {
    return Json{{"status", "422"}, {"order_id", reference}, {"body", error.body}};
  }
  return details_diagnostic(reference, error.message);
}

}  // namespace

std::string new_request_id() {
  std::string bytes = secure_random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = hex_lower(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

HeaderMap build_api_headers(std::string_view access_token, const ZezuvAppProfile& profile) {
  return HeaderMap{{"Authorization", fmt::format("Bearer {}", access_token)},
                   {"User-Agent", profile.user_agent},
                   {"X-Zezuv-User-Agent", profile.x_zezuv_user_agent},
                   {"X-Request-Id", new_request_id()}};
}

RequestLocale refresh_request_locale(const AppPaths& paths, SettingsStore& store,
                                     const std::vector<Json>& orders) {
  const std::string mode = language_api_mode_setting(store);
  const LocaleParts resolved = resolve_api_locale(paths, store);
  RequestLocale locale{resolved.language, resolved.country};
  const auto text = find_locale_value(orders);
  if (!text) return locale;
  const auto learned = learn_zezuv_locale(store, *text);
  if (!learned || mode != "zezuv") return locale;
  locale = RequestLocale{learned->language, learned->country};
  (void)settings_set_value(store, "language_api", Json(locale.language));
  (void)settings_set_value(store, "country", Json(locale.country));
  return locale;
}

std::string order_details_url(std::string_view reference, const RequestLocale& locale,
                              std::string_view app_version) {
  return fmt::format("{}{}?deviceLanguage={}&deviceCountry={}&referenceNumber={}&appVersion={}",
                     service_urls().task_gateway, kTasksPath,
                     percent_encode_unreserved(locale.language),
                     percent_encode_unreserved(locale.country),
                     percent_encode_unreserved(reference), percent_encode_unreserved(app_version));
}

OrderDetailsOutcome fetch_order_details(const std::string& reference, const RequestLocale& locale,
                                        const ZezuvAppProfile& profile,
                                        std::string_view access_token, const RetryLimits& retry,
                                        Json& debug, ByteBudget* budget) {
  // Which of the two budgets ran out: bytes received, or what the refresh holds.
  const auto spent = [&] {
    debug.push_back(details_diagnostic(
        reference,
        budget->left == 0
            ? fmt::format("the refresh has received its {} MiB", kRefreshByteBudget >> 20)
            : fmt::format("the refresh holds its {} MiB", kRefreshHoldBudget >> 20)));
    return OrderDetailsOutcome{empty_details(), false};
  };
  if (budget && (budget->exceeded || budget->left == 0 || budget->held_left == 0)) return spent();
  auto answer = get_json(order_details_url(reference, locale, profile.app_version),
                         labels::kOrderDetails, build_api_headers(access_token, profile), retry,
                         BodyLimit{kApiAnswerLimit, budget});
  if (!answer) {
    if (budget && budget->exceeded) return spent();
    debug.push_back(details_diagnostic(reference, answer.error()));
    return OrderDetailsOutcome{empty_details(), false, is_gateway_failure(answer.error())};
  }
  if (json_member(*answer, "tasks")) {
    if (json_depth(*answer) <= kOrderAnswerDepth) {
      return OrderDetailsOutcome{std::move(*answer), true};
    }
    debug.push_back(details_diagnostic(reference, too_deep_message("order details")));
    return OrderDetailsOutcome{empty_details(), false};
  }
  // An error object of the gateway: shown with empty tasks, but not taken for the order's state.
  debug.push_back(details_diagnostic(reference, "order details answer has no tasks"));
  return OrderDetailsOutcome{empty_details(), false};
}

}  // namespace velk
