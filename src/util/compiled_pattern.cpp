/*
 * Compiles a pattern once with PCRE2 and searches texts with it. The constructor keeps the
 * compiled code behind an untyped pointer, and find runs one match against it. find_all repeats
 * find with a start that moves forward, and group_text turns the byte ranges found back into text.
 */
#include "util/compiled_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velk {

namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

CompiledPattern::CompiledPattern(std::string_view pattern) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (!context) return;
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset,
      context);
  pcre2_compile_context_free(context);
  if (!code) return;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; the interpreter remains
  code_ = code;
}

CompiledPattern::~CompiledPattern() { pcre2_code_free(code_of(code_)); }

// A start equal to the subject's size is accepted, since an empty match can stand at the very end.
// No match and a failed match both make rc negative, and both give nullopt.
std::optional<CompiledPattern::Groups> CompiledPattern::find(std::string_view subject,
                                                             std::size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_of(code_), nullptr);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, 0, data, nullptr);
  std::optional<Groups> result;
  if (rc > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::uint32_t count = pcre2_get_ovector_count(data);
    Groups groups(count);
    // rc is one more than the highest group set, so later groups stay nullopt: (a)|(b) on "a"
    // gives count 3 and rc 2. On "b" rc is 3 and group 1 is PCRE2_UNSET.
    for (std::uint32_t i = 0; i < count && i < static_cast<std::uint32_t>(rc); ++i) {
      if (ovector[2 * i] != PCRE2_UNSET) groups[i] = std::pair(ovector[2 * i], ovector[2 * i + 1]);
    }
    result = std::move(groups);
  }
  pcre2_match_data_free(data);
  return result;
}

std::vector<CompiledPattern::Groups> CompiledPattern::find_all(std::string_view subject) const {
  std::vector<Groups> matches;
  std::size_t start = 0;
  while (start <= subject.size()) {
    auto groups = find(subject, start);
    if (!groups || !(*groups)[0]) break;
    const auto [begin, end] = *(*groups)[0];
    matches.push_back(std::move(*groups));
    if (end > begin) {
      start = end;
    } else {  // an empty match: step over one character
      // Searching again from the same place would find the same empty match without end.
      // Continuation bytes are passed over so that the next search starts at a character.
      start = end + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
        ++start;
    }
  }
  return matches;
}

// The result points into `subject`, which must be the text that was searched. An unset group and
// one that matched nothing both give an empty view.
std::string_view group_text(std::string_view subject, const CompiledPattern::Groups& groups,
                            std::size_t index) {
  if (index >= groups.size() || !groups[index]) return {};
  const auto [begin, end] = *groups[index];
  return subject.substr(begin, end - begin);
}

}  // namespace velk
