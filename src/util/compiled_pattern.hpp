#pragma once
// A Perl-style pattern (PCRE2: leftmost-first, lazy quantifiers, Unicode classes) compiled once
// and shared read-only by every thread; each search uses its own match data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

class CompiledPattern {
 public:
  // `.` stops at a line feed only; `$` matches at the very end only. Ill-formed UTF-8 in a
  // subject never matches but does not stop a search.
  explicit CompiledPattern(std::string_view pattern);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // False when the pattern did not compile; such a pattern matches nothing.
  bool ok() const { return code_ != nullptr; }

  // Byte ranges of group 0 and of each numbered group (nullopt for an unset group).
  using Groups = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;
  // The leftmost match at or after `start`.
  std::optional<Groups> find(std::string_view subject, std::size_t start = 0) const;
  // Every match, left to right, without overlaps.
  std::vector<Groups> find_all(std::string_view subject) const;

 private:
  void* code_ = nullptr;
};

// The text of one group of a match.
std::string_view group_text(std::string_view subject, const CompiledPattern::Groups& groups,
                            std::size_t index);

}  // namespace velk
