#pragma once
// A compiled PCRE2 pattern (UTF-8 text, Unicode classes and word boundaries), built once and
// then shared read-only by every thread; each match uses its own match data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// One match: the byte ranges of the whole match (group 0) and of each numbered group; an
// unset group has no range.
struct RegexMatch {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<std::optional<Span>> groups;
  std::string_view group(std::string_view subject, std::size_t index) const;
};

class PcreRegex {
 public:
  // Compiles the pattern; a pattern that does not compile stops the program with `what`,
  // since every pattern of the program is a constant.
  PcreRegex(std::string_view pattern, const char* what);
  ~PcreRegex();
  PcreRegex(const PcreRegex&) = delete;
  PcreRegex& operator=(const PcreRegex&) = delete;

  // The leftmost match at or after byte `start`; none when there is none or the subject is not
  // valid UTF-8.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  // Every match, left to right, without overlaps.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

 private:
  std::optional<RegexMatch> find_from(std::string_view subject, std::size_t start,
                                      bool checked) const;
  void* code_ = nullptr;
};

}  // namespace velk
