#pragma once
// Errors as values: a fallible function returns Result<T>, whose error is a text that says what
// failed and on what. Typed errors exist only where callers must tell causes apart.
#include <expected>
#include <string>
#include <utility>

namespace velk {

template <class T>
using Result = std::expected<T, std::string>;

// The failure branch of a Result, for `return fail("...")`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace velk

#define VELK_CONCAT_INNER(a, b) a##b
#define VELK_CONCAT(a, b) VELK_CONCAT_INNER(a, b)

// Propagates a failed Result from the enclosing function; on success assigns or declares `lhs`.
//   VELK_TRY(auto text, read_text(path));
#define VELK_TRY(lhs, expr) VELK_TRY_IMPL(lhs, expr, VELK_CONCAT(velk_try_, __LINE__))
#define VELK_TRY_IMPL(lhs, expr, tmp)                                \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error());          \
  lhs = std::move(*tmp)

// Propagates a failed Result<void> (or any Result whose value is not needed).
#define VELK_CHECK(expr)                                                      \
  do {                                                                        \
    if (auto velk_check_result = (expr); !velk_check_result)                  \
      return std::unexpected(std::move(velk_check_result).error());           \
  } while (0)
