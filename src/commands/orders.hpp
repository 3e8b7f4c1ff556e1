#pragma once
// The order refresh and the cached orders: the order list from Zezuv's owner API, each order's
// task details from the task gateway, the snapshot "zezuv_orders.json" with the changes handed
// to the history, and the option-code report sent with the user's consent.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history.hpp"
#include "commands/order_view.hpp"
#include "config.hpp"
#include "net.hpp"
#include "reference_data.hpp"
#include "settings_store.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace velk {

// Containers around an order's "order" and "details" values in the files: two in the snapshot
// (the file's object and the order's record); in the history six, as a whole record becomes one
// change's value when it replaces a stored value that was no object.
inline constexpr std::size_t kOrderValueEnclosing =
    std::max<std::size_t>(2, kHistoryValueEnclosing + 1);
// The deepest order or details answer a refresh takes: a deeper one could not be stored and read
// back, so it is unusable.
inline constexpr std::size_t kOrderAnswerDepth = kMaxJsonDepth - kOrderValueEnclosing;
// What one refresh receives at most from Zezuv (the order list and every order's details): a
// real refresh receives a few hundred KB, and what it holds grows with what it receives.
inline constexpr std::size_t kRefreshByteBudget = 16u << 20;
// What one refresh holds at most, in heap bytes, drawn by every stage: its parsed answers (each
// value, member name and text at what it takes, see json_held_bytes), the text of its answer to
// the page (each order's entry counted before it is taken, in the ASCII form the page receives,
// where a character past U+FFFF takes 12 bytes), and its changes at what they write into the
// history and the answer (counted before they are made). Real answers take about 6 to 7 times
// their bytes once parsed and once more as the answer's text, so answers as large as the byte
// budget (about 500 orders of 31 KB) fit. The bytes counted are the allocator's blocks, headers
// included, besides what it needs otherwise (one answer's text while it is read, the label maps,
// the snapshot written through a small buffer).
inline constexpr std::size_t kRefreshHoldBudget = 144u << 20;

// What the changes one refresh records may write at most, the history's text and the answer's
// together, besides what is left of the hold budget: the refresh holds both texts until they are
// written. Arrays are compared whole, so an order whose gate list changed writes its old and new
// list (a real order about 150 KB); the changes of the orders past it wait for the next refresh,
// so an account of 500 such orders is recorded within two refreshes.
inline constexpr std::size_t kChangeByteReserve = 48u << 20;

// The most text one order's record takes in the snapshot file (pretty, where it stands there),
// and the most all records take together. What one refresh keeps the next one reads, compares
// and records: an answer of deeply nested lists takes over a hundred times its bytes as pretty
// text, while real answers take about 2.4 times theirs (a real order's record about 75 KB, a
// details answer at its 4 MiB limit under 10 MiB, answers as large as the byte budget about
// 38 MiB). Details past either bound are taken as details that did not arrive.
inline constexpr std::size_t kOrderRecordTextLimit = 12u << 20;
inline constexpr std::size_t kSnapshotTextLimit = 48u << 20;

// --- request headers and the details request ---

// A random version-4 UUID, lower-case, 8-4-4-4-12.
std::string new_request_id();
// Authorization, User-Agent, X-Zezuv-User-Agent and a fresh X-Request-Id.
HeaderMap build_api_headers(std::string_view access_token, const ZezuvAppProfile& profile);

// The language and country sent with every details request of one refresh.
struct RequestLocale {
  std::string language;
  std::string country;
};
// The resolved request locale, replaced by the locale learned from the orders in mode "zezuv"
// (then also stored as "language_api" and "country").
RequestLocale refresh_request_locale(const AppPaths& paths, SettingsStore& store,
                                     const std::vector<Json>& orders);

// The task gateway address of one order's details.
std::string order_details_url(std::string_view reference, const RequestLocale& locale,
                              std::string_view app_version);

// One order's details; `usable` is false when the request failed or the answer had no "tasks"
// or was nested deeper than kOrderAnswerDepth. `gateway_failed` tells a failure of the gateway
// itself (no answer, 5xx, 429, 401), which would fail for every order alike, from an answer
// about this one order.
struct OrderDetailsOutcome {
  Json details;
  bool usable = false;
  bool gateway_failed = false;
};
// After this many orders in a row whose details failed at the gateway itself, a refresh asks
// no more of them: the rest keep the details they had.
inline constexpr std::size_t kGatewayFailuresInRow = 3;
// Requests one order's details; a failure gives {"tasks": {}} and appends one diagnostic. With a
// budget, the answer is taken from it, and nothing is asked once it is spent.
OrderDetailsOutcome fetch_order_details(const std::string& reference, const RequestLocale& locale,
                                        const ZezuvAppProfile& profile,
                                        std::string_view access_token, const RetryLimits& retry,
                                        Json& debug, ByteBudget* budget = nullptr);

// --- the snapshot file ---

// The snapshot held by a parsed file: an object as it is, a legacy array keyed by reference
// (or "legacy-<position>", made unique with "-<n>"), anything else empty.
OrdersSnapshot snapshot_from_value(Json document);
// The snapshot file, none when it is missing or not JSON. Repeated loads reuse the parsed file
// while it is unchanged on disk.
std::optional<OrdersSnapshot> load_cached_orders();
// The same parsed snapshot, shared rather than copied. Only the newest parse is kept by the
// program: one that the file no longer holds lives only as long as a caller holds it.
using CachedOrdersHandle = std::shared_ptr<const std::optional<OrdersSnapshot>>;
CachedOrdersHandle load_cached_orders_shared();
// Writes the snapshot (pretty JSON and one newline) through a temporary file; a snapshot nested
// deeper than the reader accepts is refused.
[[nodiscard]] Result<void> save_cached_orders(const OrdersSnapshot& snapshot);
// Writes the snapshot to a temporary file beside the target, to be renamed into place later.
[[nodiscard]] Result<StagedFile> stage_cached_orders(const OrdersSnapshot& snapshot);

// --- the option-code report ---

// ZEZUV_OPTION_CODES_REPORT_URL when set (even empty), else the web service's
// "/push/option_codes.php".
std::string option_codes_report_url();
// The distinct, upper-cased option codes of the orders (their own "mktOptions" and their
// "order" object's), each of A-Z and 0-9 only, cut to 32 characters, in the order first met; of
// each order its first kMaxOptionCodes distinct codes.
std::vector<std::string> collect_option_codes(const std::vector<Json>& orders);

// --- commands ---

// The refresh: resolves with {debug, diffs, had_cache, orders} or rejects with the order-list
// request's message or the snapshot write's error. Refreshes run one at a time: a call made
// while another runs is refused with "An order refresh is already running." Every refresh ends
// within a few minutes, whatever `max_retries` asks for. The answer is compact JSON text, as the
// page receives it.
[[nodiscard]] Result<std::string> orders_fetch_text(std::string access_token, bool save,
                                                    std::optional<std::uint64_t> max_retries,
                                                    std::optional<bool> write_history);
// The stored orders as entries (compact JSON text), or null when there are none; made once per
// snapshot and reference data: the page asks for it at every start, on the thread that delivers
// its calls.
std::shared_ptr<const std::string> orders_get_cached_text();
// The entries of a snapshot as `orders_get_cached_text` makes them, afresh, with the label maps
// and the locations on disk now.
std::string stored_order_entries_text(const OrdersSnapshot& snapshot);
// Whether `orders_get_cached_text` answers orders, without making the entries.
bool has_cached_orders();

}  // namespace velk
