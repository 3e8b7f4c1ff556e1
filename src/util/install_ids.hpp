#pragma once
// Opaque identifiers of this installation: random Base32 ids and a keyed one-way hash whose key
// ("secret") exists only in this installation's settings, so usage reports never carry an order
// reference in clear.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "settings_store.hpp"
#include "util/result.hpp"

namespace velk {

// Bytes of the install key; a stored key that decodes to fewer is replaced.
inline constexpr std::size_t kInstallKeyBytes = 32;

// At least `byte_count` secure random bytes (enough for `cut` characters) as trimmed Base32;
// the error is the random source's failure.
[[nodiscard]] Result<std::string> random_base32_id(std::size_t byte_count,
                                                   std::optional<std::size_t> cut);

// The first `length` Base32 characters of HMAC-SHA256(install key, text). A missing, non-text,
// undecodable or short key is replaced by a fresh one, put in the store and saved (a failed save
// is ignored). Fails only when the random source does, and then changes nothing.
[[nodiscard]] Result<std::string> install_hash(SettingsStore& store, std::string_view text,
                                               std::size_t length);

}  // namespace velk
