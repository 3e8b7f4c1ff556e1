// Wraps PCRE2 for searches in UTF-8 text. The constructor compiles a pattern into code_, and both
// public searches go through find_from, which copies PCRE2's offsets into a RegexMatch. The result
// holds byte offsets, not text, so group() needs the same subject that was searched. The width
// macro has to come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/pcre_regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velk {

namespace {

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const {
  // An index out of range and a group that took no part in the match both give an empty view, just
  // like a group that matched empty text; only the groups list tells them apart.
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->begin, groups[index]->end - groups[index]->begin);
}

PcreRegex::PcreRegex(std::string_view pattern, const char* what) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // "$" is the very end of the text and "." stops only at a line feed, whatever newline
  // convention the library was built with.
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context) pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (!code_) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::abort();
  }
}

PcreRegex::~PcreRegex() { pcre2_code_free(as_code(code_)); }

std::optional<RegexMatch> PcreRegex::find(std::string_view subject, std::size_t start) const {
  return find_from(subject, start, false);
}

std::optional<RegexMatch> PcreRegex::find_from(std::string_view subject, std::size_t start,
                                               bool checked) const {
  if (start > subject.size()) return std::nullopt;
  // Sized from the pattern, so there is a pair of offsets for each group and rc cannot be 0 for
  // lack of room.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!data) return std::nullopt;
  const int rc =
      pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                  start, checked ? PCRE2_NO_UTF_CHECK : 0, data.get(), nullptr);
  if (rc <= 0) return std::nullopt;  // no match, or an error such as invalid UTF-8
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t count = pcre2_get_ovector_count(data.get());
  RegexMatch match;
  match.groups.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Offsets come in pairs: group 1 is at ovector[2] and ovector[3].
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.groups[i] = RegexMatch::Span{ovector[2 * i], ovector[2 * i + 1]};
  }
  return match;
}

std::vector<RegexMatch> PcreRegex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  std::size_t start = 0;
  // The subject's UTF-8 is checked once, by the first search.
  for (auto match = find_from(subject, 0, false); match;
       match = find_from(subject, start, true)) {
    const auto whole = *match->groups[0];
    matches.push_back(std::move(*match));
    // With a* on "baa" the matches are 0-0, 1-3 and 3-3: the empty one at 0 moves start to 1, and
    // the empty one at the end breaks the loop. Without the extra step the same empty match would
    // be found forever.
    if (whole.end > whole.begin) {
      start = whole.end;
    } else {
      // An empty match: step over one whole UTF-8 character.
      if (whole.end >= subject.size()) break;
      start = whole.end + 1;
      // Skips continuation bytes, because start must be a character boundary when
      // PCRE2_NO_UTF_CHECK is set.
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
        ++start;
    }
  }
  return matches;
}

}  // namespace velk
