#pragma once
// What the files of the order refresh and the cached orders share: the parsed snapshot kept while
// its file is unchanged, an order's reference in an answer, and the debug entries a refresh
// tells of an order's details and of the option-code report. Only this module's files include it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/orders.hpp"

namespace velk::orders_detail {

// The empty details an order has when they were not taken: {"tasks": {}}.
Json empty_details();

// "/order/referenceNumber", or the top-level "referenceNumber" only when the pointer resolves
// to nothing; a present value of another type is not replaced.
const Json* reference_candidate(const Json& element);

// --- the parsed snapshot, kept while the file is unchanged ---

using SnapshotHandle = CachedOrdersHandle;

struct LoadedSnapshot {
  SnapshotHandle value;
  std::uint64_t generation = 0;
};

// The parsed snapshot file with its generation: a number that changes with every value the cache
// holds (a new parse or a refresh's write).
LoadedSnapshot load_snapshot_with_generation();
SnapshotHandle load_snapshot_shared();
// Reads the snapshot file as load_snapshot_with_generation reads it, without holding it whole:
// each record goes to `each` with its key once read, in file order (a key may come again; the
// last one counts, as in a parse). False when the file is missing or is no JSON parse_json takes:
// the records handed on before that was found are then no snapshot.
bool for_each_snapshot_record(const std::filesystem::path& path,
                              const std::function<void(std::string key, Json&& record)>& each);
// Makes a just-written snapshot the parsed copy.
void remember_snapshot(const std::filesystem::path& path, SnapshotHandle value);

// --- what a refresh tells in its debug list ---

// An order whose details were not taken, with the reason.
Json details_diagnostic(const std::string& reference, const std::string& message);
// The reason told for an answer nested deeper than kOrderAnswerDepth.
std::string too_deep_message(std::string_view what);

// The option-code report's debug entry: skipped, failed or reported.
Json report_option_codes(const AppPaths& paths, bool consent_at_start,
                         const std::vector<std::string>& codes, const RetryLimits& retry);

}  // namespace velk::orders_detail
