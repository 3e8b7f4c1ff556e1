// The option-code report: the codes collected from the orders, the address they go to, and the
// report a refresh sends with the user's consent.
#include <unordered_set>

#include "commands/orders.hpp"
#include "commands/orders_detail.hpp"
#include "commands/telemetry.hpp"
#include "util/text.hpp"

namespace velk {

namespace {

constexpr std::string_view kReportPath = "/push/option_codes.php";

}  // namespace

std::string option_codes_report_url() {
  return env_text("ZEZUV_OPTION_CODES_REPORT_URL")
      .value_or(service_urls().web_service + std::string(kReportPath));
}

std::vector<std::string> collect_option_codes(const std::vector<Json>& orders) {
  std::vector<std::string> codes;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> of_order;  // the distinct codes taken from the current order
  const auto add_from = [&](const Json* source) {
    if (!source || !source->is_string()) return;
    std::string_view text = source->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size() && of_order.size() < kMaxOptionCodes) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string piece(trim_unicode(text.substr(start, comma - start)));
      start = comma + 1;
      if (piece.empty()) continue;
      bool clean = true;
      for (char& c : piece) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c))) clean = false;
      }
      if (!clean) continue;
      if (piece.size() > 32) piece.resize(32);
      of_order.insert(piece);
      if (seen.insert(piece).second) codes.push_back(std::move(piece));
    }
  };
  for (const Json& element : orders) {
    if (!element.is_object()) continue;
    of_order.clear();
    add_from(json_member(element, "mktOptions"));
    if (const Json* order = json_member(element, "order")) {
      add_from(json_member(*order, "mktOptions"));
    }
  }
  return codes;
}

namespace orders_detail {

// The answer has a small limit of its own rather than a share of the refresh's budget: an
// acknowledgement of a few bytes is taken even when the orders spent all of that.
Json report_option_codes(const AppPaths& paths, bool consent_at_start,
                         const std::vector<std::string>& codes, const RetryLimits& retry) {
  const Json disabled = {{"status", "option_codes_report_skipped"},
                         {"reason", "telemetry_disabled"}};
  if (!consent_at_start) return disabled;
  if (codes.empty())
    return Json{{"status", "option_codes_report_skipped"}, {"reason", "no_codes_found"}};
  // The user may have withdrawn consent while the refresh ran.
  if (!telemetry_consent_given(paths)) return disabled;
  auto answer = post_json(option_codes_report_url(), labels::kOptionCodesReport, std::nullopt,
                          Json{{"codes", codes}}, retry, BodyLimit{kSmallAnswerLimit});
  if (!answer) {
    return Json{{"status", "option_codes_report_failed"}, {"error", answer.error().message}};
  }
  const Json* ok = json_member(*answer, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    return Json{{"status", "option_codes_report_failed"}, {"error", "option code report failed"}};
  }
  return Json{{"status", "option_codes_reported"}, {"count", codes.size()}};
}

}  // namespace orders_detail

}  // namespace velk
