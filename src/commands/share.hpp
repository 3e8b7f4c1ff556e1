#pragma once
// The share text of one or more orders (a fenced block for chats and forums), built from the
// order data and each order's timeline: nothing here reaches the command dispatcher or the shell.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "util/json.hpp"
#include "util/option_labels.hpp"

namespace velk {

// The project's web page, named in the footer of every share text.
inline constexpr std::string_view kProjectWebPage = "https://velkapp.org";

using ShareTranslations = std::map<std::string, std::string>;

// The translation map of a share language; a key without an entry stands for itself.
ShareTranslations share_translations(const AppPaths& paths, const std::string& language);

// Command: the share text of `orders` (or of `detailedOrder` when `orders` yields none); "" when
// there is nothing to share. `orderReference` names the history of a single `detailedOrder`.
std::string share_generate(std::optional<Json> detailed_order, std::optional<Json> orders,
                           std::optional<std::string> lang,
                           std::optional<std::string> order_reference);

// The share text with the given translations and option-code labels.
std::string share_text(const std::optional<Json>& detailed_order, const std::optional<Json>& orders,
                       const std::optional<std::string>& order_reference,
                       const ShareTranslations& translations, const OptionLabelMaps& maps);

// The vehicle line's text after "- ": every present part (an empty one too) in the order model,
// paint, interior, joined with " / "; none when no part is present.
std::optional<std::string> vehicle_line_text(const VehicleDescription& vehicle);

}  // namespace velk
