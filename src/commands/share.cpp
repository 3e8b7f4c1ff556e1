/*
 * Turns one or more orders into a single shareable text: a fenced block with one section per
 * order, followed by a footer line. The command loads the translations and option labels, and
 * share_text does the rest from its arguments. It picks the orders, finds a reference for each,
 * and lets order_block write the heading, vehicle, location and timeline lines. Labels go through
 * the translation map, where a key without an entry stands for itself.
 */
#include "commands/share.hpp"

#include <unordered_set>
#include <vector>

#include "commands/timeline.hpp"
#include "context/context.hpp"
#include "locale.hpp"
#include "util/option_labels.hpp"
#include "util/text.hpp"

namespace velk {

namespace {

// The parentheses matter: they give 60 equals signs, whereas braces would make a two-character
// string from the character codes.
const std::string kSeparator(60, '=');

// "Share VIN" and "Share CAR BUILT" read better than their keys when a translation only echoes
// the key.
std::string translated_or(const ShareTranslations& map, const std::string& key,
                          const std::string& fallback) {
  std::string text = translated(map, key);
  return text == key ? fallback : text;
}

const std::string* nonempty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty()
             ? &value->get_ref<const std::string&>()
             : nullptr;
}

// The top-level member is looked up when the pointer finds nothing, so a nested reference that is
// a number hides it. The result is then `given`, or a name made from the position, such as
// "order-2" for the second order.
std::string order_reference_of(const Json& order, std::size_t n,
                               const std::optional<std::string>& given) {
  const Json* found = json_at_pointer(order, "/order/referenceNumber");
  if (!found && order.is_object()) {
    auto it = order.find("referenceNumber");
    if (it != order.end()) found = &*it;
  }
  if (found && found->is_string()) return found->get<std::string>();
  if (given) return *given;
  return "order-" + std::to_string(n);
}

}  // namespace

std::optional<std::string> vehicle_line_text(const VehicleDescription& vehicle) {
  std::optional<std::string> line;
  for (const auto* part : {&vehicle.model, &vehicle.paint, &vehicle.interior}) {
    if (!*part) continue;
    // `line` stays unset until the first present part, so no separator leads: a missing model with
    // paint "Red" and interior "Black" gives "Red / Black".
    line = line ? *line + " / " + **part : **part;
  }
  return line;
}

namespace {

std::string order_block(const Json& order, std::size_t n, const std::string& reference,
                        const ShareTranslations& tr, const OptionLabelMaps& maps) {
  std::vector<std::string> lines;
  lines.push_back("#" + std::to_string(n) + " " + translated(tr, "Order Details") + ":");

  if (auto vehicle = vehicle_line_text(describe_vehicle(order, maps))) {
    lines.push_back("- " + *vehicle);
  }

  // An empty or non-string store name counts as missing, so the delivery address title gets its
  // turn; with neither, the line is left out.
  const std::string* location = nonempty_text(json_at_pointer(order, "/view/storeName"));
  if (!location) {
    location =
        nonempty_text(json_at_pointer(order, "/details/tasks/scheduling/deliveryAddressTitle"));
  }
  if (location) lines.push_back("- " + *location);

  lines.push_back("");
  lines.push_back(translated(tr, "Order Timeline") + ":");

  const auto appointment_time = delivery_appointment_time(order);
  std::unordered_set<std::string> seen;
  for (const TimelineEvent& event : build_timeline(reference, order, /*share_mode=*/true)) {
    std::string timestamp(trim_unicode(event.timestamp));
    // Skipped before its key is recorded, so an event without a timestamp does not make a later
    // one of the same key count as a repeat.
    if (timestamp.empty()) continue;
    // The timeline marks an undated event with an English text; the share text is in its own
    // language throughout.
    if (timestamp == kNoTrackingData) timestamp = translated(tr, std::string(kNoTrackingData));
    // Repeats and the special cases below are matched on the normalized key, while the translation
    // is looked up with the key as the event carries it.
    const std::string key = normalize_spaces(event.key);
    std::string label = translated(tr, event.key);
    if (seen.contains(key)) label = translated(tr, "new") + " " + label;
    seen.insert(key);
    const std::optional<std::string> value_text =
        event.value ? value_display_text(*event.value) : std::nullopt;
    std::string line = "- " + timestamp + ": ";
    if (key == "vin") {
      line += translated_or(tr, "Share VIN", "VIN ASSIGNED");
    } else if (key == "car built") {
      line += translated_or(tr, "Share CAR BUILT", "CAR BUILT");
    } else if (key == "delivery appointment date") {
      line += label;
      // The event's own value wins; the order's appointment time fills in when the event has no
      // displayable one.
      if (value_text) {
        line += " (" + *value_text + ")";
      } else if (appointment_time) {
        line += " (" + *appointment_time + ")";
      }
    } else {
      line += label;
      if (value_text) line += ": " + *value_text;
    }
    lines.push_back(std::move(line));
  }

  std::string block;
  // Newlines go between lines and not after the last, because the caller adds the one before the
  // separator or the closing fence.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) block += "\n";
    block += lines[i];
  }
  return block;
}

std::string footer(const ShareTranslations& tr) {
  std::string text = translated(tr, "Generated via VELK ({url})");
  const std::string url(kProjectWebPage);
  // The search resumes behind the inserted address, so replaced text is not scanned again and the
  // loop ends whatever the address contains.
  for (auto at = text.find("{url}"); at != std::string::npos;
       at = text.find("{url}", at + url.size())) {
    text.replace(at, 5, url);
  }
  // Marks the first match alone with the version. The search is case-sensitive, so the lower-case
  // name inside the address inserted above is not hit.
  if (auto at = text.find("VELK"); at != std::string::npos) {
    text.replace(at, 4, "VELK v" + std::string(kPackageVersion));
  }
  return text;
}

}  // namespace

ShareTranslations share_translations(const AppPaths& paths, const std::string& language) {
  return load_translations(paths, language);
}

std::string share_generate(std::optional<Json> detailed_order, std::optional<Json> orders,
                           std::optional<std::string> lang,
                           std::optional<std::string> order_reference) {
  const AppPaths paths = app_paths();
  // An empty language is treated like an absent one and gives English.
  const std::string language = lang && !lang->empty() ? *lang : "en";
  return share_text(detailed_order, orders, order_reference, share_translations(paths, language),
                    load_option_label_maps(paths));
}

std::string share_text(const std::optional<Json>& detailed_order, const std::optional<Json>& orders,
                       const std::optional<std::string>& order_reference,
                       const ShareTranslations& tr, const OptionLabelMaps& maps) {
  // Points into the caller's orders instead of copying them, so the arguments must outlive the
  // list.
  std::vector<const Json*> list;
  if (orders) {
    if (orders->is_array()) {
      for (const Json& order : *orders) list.push_back(&order);
    } else if (orders->is_object()) {
      for (const Json& order : *orders) list.push_back(&order);  // members in byte order
    } else {
      list.push_back(&*orders);
    }
  }
  // The page names the reference of the one order it shares; it must not be lent to every
  // order of a list that lacks its own.
  std::optional<std::string> single_reference;
  // Reached with `orders` absent or an empty array or object. Once `orders` yields an entry,
  // `detailed_order` and `order_reference` are both ignored.
  if (list.empty()) {
    if (!detailed_order) return "";
    list.push_back(&*detailed_order);
    single_reference = order_reference;
  }

  std::string text = "```yaml\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The separator goes before each order but the first, so three orders get two separators.
    if (i) text += "\n\n" + kSeparator + "\n\n";
    const std::size_t n = i + 1;
    text += order_block(*list[i], n, order_reference_of(*list[i], n, single_reference), tr, maps);
  }
  text += "\n```\n";
  text += footer(tr);
  text += "\n";
  return text;
}

}  // namespace velk
