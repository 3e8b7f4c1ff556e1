#pragma once
// Sign-in: the PKCE pair and authorize URL, the token file and token cache, token validity, the
// code exchange and the refresh, and the user fingerprint.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "util/json.hpp"

namespace velk {

struct NetError;

inline constexpr std::string_view OAUTH_CLIENT_ID = "ownerapi";
inline constexpr std::string_view OAUTH_SCOPE = "openid email offline_access";
inline constexpr std::string_view TOKENS_FILE_NAME = "zezuv_tokens.json";

// The sign-in service's authorize endpoint.
[[nodiscard]] std::string oauth_authorize_url();
// The redirect URI that ends a sign-in (also the prefix the login window watches for).
[[nodiscard]] std::string oauth_redirect_uri();
// The token endpoint: ZEZUV_AUTH_TOKEN_URL when set, else the sign-in service's.
[[nodiscard]] std::string token_endpoint_url();

// --- PKCE ---

struct PkcePair {
  std::string code_verifier;
  std::string code_challenge;
};
// A fresh verifier from 32 random bytes and its S256 challenge.
[[nodiscard]] PkcePair generate_pkce_pair();
// The S256 challenge of a verifier.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);
// The authorize URL; `state` is empty unless the caller checks one at the redirect.
[[nodiscard]] std::string build_authorize_url(std::string_view code_challenge,
                                              std::string_view state = {});
// Command: {"auth_url", "code_verifier"} of a fresh pair; nothing is kept.
[[nodiscard]] OrderedJson auth_build_url();

// --- token file and cache ---

// ZEZUV_TOKENS_PATH when set to valid UTF-8 (even empty), else the record's tokens_path.
[[nodiscard]] std::filesystem::path tokens_file_path(const AppPaths& paths);
// Writes the token answer protected and owner-only, under the token lock; nothing when `save` is
// false.
[[nodiscard]] Result<void> save_tokens(const AppPaths& paths, const Json& tokens, bool save);
// Starts a sign-out: token answers of requests that started before it are dropped rather than
// saved or cached. `remove_files` runs under the token lock in the same hold, so no token write
// (a save, or a file carried over by a switch of the private folder) lands between the two or
// while the files go. The caller empties the cache afterwards.
[[nodiscard]] Result<void> sign_out(const std::function<Result<void>()>& remove_files);
// Runs `work`, a write of the token file, under the token lock, under which token answers are
// saved.
[[nodiscard]] Result<void> with_token_file_locked(const std::function<Result<void>()>& work);
// Replaces the token cache (nothing empties it); a change forgets the user fingerprint.
void set_cached_tokens(std::optional<Json> tokens);
// Command: the cached token answer, else the token file's, else null.
[[nodiscard]] Json auth_get_saved_tokens();
// Command: true when the token's payload holds an integer "exp" later than now.
[[nodiscard]] bool auth_is_token_valid(std::string accessToken);
// The same test against a given time (seconds since 1970 UTC).
[[nodiscard]] bool token_valid_at(std::string_view access_token, std::int64_t now);

// --- exchange and refresh ---

// The rejection of the refresh: the page tells re-login from other failures by `code`.
struct ErrorPayload {
  std::string code;
  std::string detail;
};
void to_json(OrderedJson& out, const ErrorPayload& payload);

// Sorts a refresh failure into its code by what the sign-in service's refusal says; `detail`
// keeps the error's message unchanged.
[[nodiscard]] ErrorPayload classify_refresh_error(const NetError& error);

// How many callers share the running refresh of this token (0 when none runs).
std::size_t refresh_flight_callers(const std::string& refresh_token);

// The token answer of a request, and the error of saving it when that failed.
struct TokenOutcome {
  Json tokens;
  std::optional<std::string> save_error;
};
// Exchanges an authorization code; request failures are the error text. The answer goes to the
// token cache unless saving it failed or a sign-out began while the request ran.
[[nodiscard]] Result<TokenOutcome> exchange_code(std::string_view code, std::string_view verifier,
                                                 bool save);
// Command: the token answer, or the error text (request or save).
[[nodiscard]] Result<Json> auth_exchange_code(std::string authCode, std::string codeVerifier,
                                              bool save);
// Command: new tokens for a refresh token; concurrent calls with one token send it once.
[[nodiscard]] std::expected<Json, ErrorPayload> auth_refresh_token(std::string refreshToken,
                                                                   bool save);

// --- user fingerprint ---

// Takes USER_FINGERPRINT_KEY out of the process environment and keeps its value, so neither
// the desktop opener nor any child process inherits the key. Called once at start-up, before
// any thread starts; a later call replaces the kept value.
void take_fingerprint_key_from_environment();
// The HMAC-SHA256 key: USER_FINGERPRINT_KEY as taken at start-up, else the file
// "user_fingerprint.key" beside the program; nothing when neither holds a key.
[[nodiscard]] std::optional<std::string> user_fingerprint_key();
// 64 lower-case hex digits of the keyed digest of the saved token's subject, or "".
[[nodiscard]] std::string compute_user_fingerprint();
// Forgets the cached fingerprint.
void clear_user_fingerprint();

}  // namespace velk
