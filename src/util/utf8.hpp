#pragma once
// UTF-8 checks for text that comes from files, file names and the environment.
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The environment variable's value when it is set and valid UTF-8 (an empty value included);
// a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name);

}  // namespace velk
