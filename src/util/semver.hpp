#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) and their order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velk {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers
};

// Parses the whole text as a Semantic Versioning 2.0.0 version; the error describes the fault.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);
// The standard text form.
[[nodiscard]] std::string to_string(const SemVer& version);
// -1, 0 or 1: precedence order, then the build part (none before any, identifiers compared like
// pre-release identifiers), so two versions compare equal only when every part is the same.
[[nodiscard]] int compare_semver_with_build(const SemVer& a, const SemVer& b);

}  // namespace velk
