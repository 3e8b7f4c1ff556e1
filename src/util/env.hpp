#pragma once
// The environment as the program reads it: a variable counts as set when it is present and its
// value is valid UTF-8; an empty value counts as set.
#include <optional>
#include <string>

namespace velk {

// The variable's value, or none when it is absent or not valid UTF-8. Read at every call.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace velk
