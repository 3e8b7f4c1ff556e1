#pragma once
// Protection of the token file: AES-256-GCM under a per-user key that never lies in the data
// folder. The key lives in the desktop's Secret Service where one is reachable, otherwise in an
// owner-only key file in the user's configuration folder. A marker at the start of the file
// tells the protected form from the plain JSON of earlier versions, which is still read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velk {

// First bytes of a protected token file.
inline constexpr std::string_view kProtectedTokensMarker = "VELK-PROTECTED-TOKENS/1\n";

// Where the key is looked for and kept.
enum class TokenKeyStore { SecretServiceThenFile, FileOnly };
// Chooses the key store (tests use FileOnly); forgets keys held in memory.
void set_token_key_store(TokenKeyStore store);

// The fallback key file: $XDG_CONFIG_HOME (or ~/.config)/com.varno.velk/token.key.
[[nodiscard]] std::filesystem::path token_key_file_path();

// True when the stored bytes carry the protection marker.
[[nodiscard]] bool is_protected_tokens(std::string_view stored);
// The marker followed by the sealed text; fails when no key can be had.
[[nodiscard]] Result<std::string> protect_tokens(std::string_view plain);
// The plain text: plain input unchanged, protected input opened with any available key.
[[nodiscard]] std::optional<std::string> unprotect_tokens(std::string_view stored);

}  // namespace velk
