/*
 * Copies an environment value into an owned string, so later changes to the environment cannot
 * alter it.
 */
#include "util/env.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace velk {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace velk
