#include "commands/auth.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "commands/token_protection.hpp"
#include "net.hpp"
#include "platform/shell.hpp"
#include "private_files.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;
namespace {

// --- token cache ---

struct TokenCache {
  // The token file's lock in the private files' table.
  PrivateFileMutex& mutex = private_file_mutex(PrivateFile::Tokens);
  std::optional<Json> value;
  // Counts sign-outs. A token request notes it when it starts; its answer is saved and cached
  // only while the count is unchanged, checked under this lock, so a sign-out is never undone
  // by an answer that was on its way.
  std::uint64_t sign_outs = 0;
};
TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}
// Counts token cache changes, so a fingerprint computed from replaced tokens is not kept.
std::atomic<std::uint64_t> token_generation{0};

struct FingerprintCache {
  std::mutex mutex;
  std::optional<std::string> value;
};
FingerprintCache& fingerprint_cache() {
  static FingerprintCache cache;
  return cache;
}

// Only an object with a non-empty text access_token may replace the saved tokens.
bool usable_token_answer(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("access_token");
  return it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

constexpr std::string_view kUnusableAnswer = "the token answer holds no access token";

constexpr std::string_view kSignedOutMeanwhile = "signed out while the token request ran";

std::uint64_t sign_outs_now() {
  TokenCache& cache = token_cache();
  std::lock_guard lock(cache.mutex);
  return cache.sign_outs;
}

// Called holding the token file's lock.
Result<void> write_token_bytes(const AppPaths& paths, const std::string& bytes) {
  note_private_file_write(PrivateFile::Tokens);
  const fs::path path = tokens_file_path(paths);
  if (path.has_parent_path()) {
    std::error_code ec;
    // A folder made for the tokens is the owner's alone; an existing one is left as it is.
    if (!fs::exists(path.parent_path(), ec)) {
      VELK_CHECK(create_folder(path.parent_path(), FileAccess::OwnerOnly));
    }
  }
  return write_file_atomic(path, bytes, FileAccess::OwnerOnly);
}

// Saves (when asked) and caches a token answer of a request that started when the sign-out
// count was `started`; an answer that a sign-out overtook is dropped. An answer that was to be
// saved but could not be is not cached either: the cache keeps what it held, so it never
// answers tokens that the file does not have (they would be gone at the next start).
Result<TokenOutcome> store_answer(Json answer, bool save, std::uint64_t started) {
  TokenOutcome outcome{std::move(answer), std::nullopt};
  // Encrypting may take the key store's lock: done before the token lock is taken.
  std::optional<std::string> bytes;
  if (save) {
    if (auto sealed = protect_tokens(pretty_json(outcome.tokens))) {
      bytes = std::move(*sealed);
    } else {
      outcome.save_error = sealed.error();
    }
  }
  {
    TokenCache& cache = token_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.sign_outs != started) return fail(std::string(kSignedOutMeanwhile));
    if (bytes) {
      if (auto saved = write_token_bytes(app_paths(), *bytes); !saved) {
        outcome.save_error = saved.error();
      }
    }
    if (outcome.save_error) return outcome;
    cache.value = outcome.tokens;
    ++token_generation;
  }
  clear_user_fingerprint();
  return outcome;
}

// --- single-flight refresh ---

using RefreshResult = std::expected<TokenOutcome, ErrorPayload>;

struct RefreshFlight {
  std::shared_future<RefreshResult> result;
  std::size_t callers = 0;
};

struct RefreshFlights {
  std::mutex mutex;
  std::map<std::string, RefreshFlight> running;
};
RefreshFlights& refresh_flights() {
  static RefreshFlights flights;
  return flights;
}

RefreshResult refresh_once(const std::string& refresh_token, bool save, std::uint64_t started) {
  const FormFields fields = {{"grant_type", "refresh_token"},
                             {"client_id", std::string(OAUTH_CLIENT_ID)},
                             {"refresh_token", refresh_token}};
  auto answer = post_form(token_endpoint_url(), labels::kAuthRefresh, std::nullopt, fields,
                          kDefaultAttempts, Resend::OnlyUnsent, BodyLimit{kSmallAnswerLimit});
  if (!answer) return std::unexpected(classify_refresh_error(answer.error()));
  Json tokens = std::move(*answer);
  if (!usable_token_answer(tokens)) {
    return std::unexpected(ErrorPayload{"auth_refresh.failed", std::string(kUnusableAnswer)});
  }
  auto member = tokens.find("refresh_token");
  if (member == tokens.end() || !member->is_string() ||
      member->get_ref<const std::string&>().empty()) {
    tokens["refresh_token"] = refresh_token;
  }
  auto stored = store_answer(std::move(tokens), save, started);
  if (!stored) return std::unexpected(ErrorPayload{"auth_refresh.failed", stored.error()});
  return std::move(*stored);
}

}  // namespace

// --- endpoints ---

std::string oauth_authorize_url() { return service_urls().sign_in + "/oauth2/v3/authorize"; }
std::string oauth_redirect_uri() { return service_urls().sign_in + "/void/callback"; }

std::string token_endpoint_url() {
  if (auto url = env_text("ZEZUV_AUTH_TOKEN_URL")) return *url;
  return service_urls().sign_in + "/oauth2/v3/token";
}

// --- PKCE ---

std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

PkcePair generate_pkce_pair() {
  std::string verifier = base64url_encode(secure_random_bytes(32));
  std::string challenge = pkce_challenge(verifier);
  return PkcePair{std::move(verifier), std::move(challenge)};
}

std::string build_authorize_url(std::string_view code_challenge, std::string_view state) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256",
      oauth_authorize_url(), OAUTH_CLIENT_ID, oauth_redirect_uri(), OAUTH_SCOPE,
      percent_encode_unreserved(state), percent_encode_unreserved(code_challenge));
}

OrderedJson auth_build_url() {
  const PkcePair pair = generate_pkce_pair();
  OrderedJson out = OrderedJson::object();
  out["auth_url"] = build_authorize_url(pair.code_challenge);
  out["code_verifier"] = pair.code_verifier;
  return out;
}

// --- token file and cache ---

fs::path tokens_file_path(const AppPaths& paths) {
  if (auto path = env_text("ZEZUV_TOKENS_PATH")) return fs::path(*path);
  return paths.tokens_path;
}

Result<void> save_tokens(const AppPaths& paths, const Json& tokens, bool save) {
  if (!save) return {};
  // Encrypting may take the key store's lock: done before the token lock is taken.
  VELK_TRY(std::string bytes, protect_tokens(pretty_json(tokens)));
  std::lock_guard lock(token_cache().mutex);
  return write_token_bytes(paths, bytes);
}

Result<void> sign_out(const std::function<Result<void>()>& remove_files) {
  TokenCache& cache = token_cache();
  std::lock_guard lock(cache.mutex);
  ++cache.sign_outs;
  note_private_file_write(PrivateFile::Tokens);
  return remove_files();
}

Result<void> with_token_file_locked(const std::function<Result<void>()>& work) {
  std::lock_guard lock(token_cache().mutex);
  note_private_file_write(PrivateFile::Tokens);
  return work();
}

void set_cached_tokens(std::optional<Json> tokens) {
  {
    TokenCache& cache = token_cache();
    std::lock_guard lock(cache.mutex);
    cache.value = std::move(tokens);
    ++token_generation;
  }
  // Other tokens may belong to another account.
  clear_user_fingerprint();
}

Json auth_get_saved_tokens() {
  std::uint64_t generation = 0;
  {
    TokenCache& cache = token_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.value) return *cache.value;
    generation = token_generation.load();
  }
  auto stored = read_text_file(tokens_file_path(app_paths()));
  if (!stored) return nullptr;
  auto text = unprotect_tokens(*stored);
  if (!text || !is_valid_utf8(*text)) return nullptr;
  auto value = parse_json(*text);
  if (!value) return nullptr;
  // Reading the file fills the cache without forgetting a fingerprint of the same tokens. A
  // sign-in, refresh or sign-out that changed the cache meanwhile is newer than what was read.
  {
    TokenCache& cache = token_cache();
    std::lock_guard lock(cache.mutex);
    if (token_generation.load() == generation) cache.value = *value;
  }
  return std::move(*value);
}

bool token_valid_at(std::string_view access_token, std::int64_t now) {
  auto payload = decode_jwt_payload(access_token);
  if (!payload || !payload->is_object()) return false;
  auto exp = payload->find("exp");
  if (exp == payload->end()) return false;
  std::int64_t value = 0;
  if (exp->is_number_unsigned()) {
    const auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    value = static_cast<std::int64_t>(u);
  } else if (exp->is_number_integer()) {
    value = exp->get<std::int64_t>();
  } else {
    return false;
  }
  return value > now;
}

bool auth_is_token_valid(std::string accessToken) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return token_valid_at(accessToken, now);
}

// --- exchange and refresh ---

void to_json(OrderedJson& out, const ErrorPayload& payload) {
  out = OrderedJson::object();
  out["code"] = payload.code;
  out["detail"] = payload.detail;
}

ErrorPayload classify_refresh_error(const NetError& error) {
  // The sign-in service names the cause in the body of its refusal; no other failure has one.
  const std::string lower =
      error.kind == NetFailure::Status ? to_lower_unicode(error.body) : std::string();
  std::string code = "auth_refresh.failed";
  if (lower.find("login_required") != std::string::npos) {
    code = "auth_refresh.login_required";
  } else if (lower.find("refresh_token is invalid") != std::string::npos ||
             lower.find("refresh token is invalid") != std::string::npos ||
             lower.find("invalid_grant") != std::string::npos) {
    code = "auth_refresh.refresh_token_invalid";
  }
  return ErrorPayload{std::move(code), error.message};
}

Result<TokenOutcome> exchange_code(std::string_view code, std::string_view verifier, bool save) {
  const std::uint64_t started = sign_outs_now();
  const FormFields fields = {{"grant_type", "authorization_code"},
                             {"client_id", std::string(OAUTH_CLIENT_ID)},
                             {"code", std::string(code)},
                             {"redirect_uri", oauth_redirect_uri()},
                             {"code_verifier", std::string(verifier)}};
  // A code is good for one exchange: never resend once the server may have seen it.
  auto answer = post_form(token_endpoint_url(), labels::kAuthExchange, std::nullopt, fields,
                          kDefaultAttempts, Resend::OnlyUnsent, BodyLimit{kSmallAnswerLimit});
  if (!answer) return fail(answer.error().message);
  if (!usable_token_answer(*answer)) return fail(std::string(kUnusableAnswer));
  return store_answer(std::move(*answer), save, started);
}

Result<Json> auth_exchange_code(std::string authCode, std::string codeVerifier, bool save) {
  VELK_TRY(TokenOutcome outcome, exchange_code(authCode, codeVerifier, save));
  if (outcome.save_error) return fail(*outcome.save_error);
  return std::move(outcome.tokens);
}

std::size_t refresh_flight_callers(const std::string& refresh_token) {
  RefreshFlights& flights = refresh_flights();
  std::lock_guard lock(flights.mutex);
  auto it = flights.running.find(refresh_token);
  return it == flights.running.end() ? 0 : it->second.callers;
}

std::expected<Json, ErrorPayload> auth_refresh_token(std::string refreshToken, bool save) {
  const std::uint64_t started = sign_outs_now();
  RefreshFlights& flights = refresh_flights();
  std::shared_future<RefreshResult> flight;
  std::promise<RefreshResult> promise;
  bool leader = false;
  {
    std::lock_guard lock(flights.mutex);
    auto it = flights.running.find(refreshToken);
    if (it != flights.running.end()) {
      flight = it->second.result;
      ++it->second.callers;
    } else {
      flight = promise.get_future().share();
      flights.running.emplace(refreshToken, RefreshFlight{flight, 1});
      leader = true;
    }
  }
  if (leader) {
    // The entry goes however the refresh ends, a throw included: a later call must start a new
    // refresh rather than join one that is over. Joiners of a refresh that threw see a broken
    // promise, which their own dispatcher turns into a rejection.
    struct LeaveFlight {
      RefreshFlights& flights;
      const std::string& token;
      ~LeaveFlight() {
        std::lock_guard lock(flights.mutex);
        flights.running.erase(token);
      }
    };
    RefreshResult result;
    {
      LeaveFlight leave{flights, refreshToken};
      result = refresh_once(refreshToken, save, started);
    }
    promise.set_value(result);
  }
  RefreshResult result = flight.get();
  if (!result) return std::unexpected(result.error());
  TokenOutcome outcome = *result;
  // A caller that joined a running refresh gets its own save, or none when it asked for none.
  if (!leader && !save && outcome.save_error) {
    // The leader's failed save is not this caller's, but it left the cache without the answer.
    auto stored = store_answer(outcome.tokens, false, started);
    if (!stored) return std::unexpected(ErrorPayload{"auth_refresh.failed", stored.error()});
    outcome.save_error.reset();
  }
  if (!leader && save && !outcome.save_error) {
    auto stored = store_answer(outcome.tokens, true, started);
    if (!stored) return std::unexpected(ErrorPayload{"auth_refresh.failed", stored.error()});
    outcome.save_error = stored->save_error;
  }
  if (outcome.save_error) {
    return std::unexpected(ErrorPayload{"auth_refresh.save_failed", *outcome.save_error});
  }
  return std::move(outcome.tokens);
}

// --- user fingerprint ---

namespace {

// The key taken from the environment at start-up; none when the variable was not set.
struct EnvironmentKey {
  std::mutex mutex;
  std::optional<std::string> value;
};
EnvironmentKey& environment_key() {
  static EnvironmentKey key;
  return key;
}

}  // namespace

void take_fingerprint_key_from_environment() {
  std::optional<std::string> value;
  if (const char* text = std::getenv("USER_FINGERPRINT_KEY")) value = text;
  ::unsetenv("USER_FINGERPRINT_KEY");
  EnvironmentKey& key = environment_key();
  std::lock_guard lock(key.mutex);
  key.value = std::move(value);
}

std::optional<std::string> user_fingerprint_key() {
  // A value that is blank once trimmed is no key; any other is used byte for byte.
  const auto usable = [](std::string text) -> std::optional<std::string> {
    if (trimmed(text).empty()) return std::nullopt;
    return text;
  };
  {
    EnvironmentKey& key = environment_key();
    std::lock_guard lock(key.mutex);
    if (key.value) return usable(*key.value);
  }
  auto dir = platform::executable_dir();
  if (!dir) return std::nullopt;
  auto text = read_text_file(fs::path(*dir) / "user_fingerprint.key");
  if (!text) return std::nullopt;
  // The key file holds the key on one line; its line break is not part of the key.
  while (text->ends_with('\n') || text->ends_with('\r')) text->pop_back();
  return usable(std::move(*text));
}

std::string compute_user_fingerprint() {
  FingerprintCache& cache = fingerprint_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.value) return *cache.value;
  }
  const std::uint64_t generation = token_generation.load();
  const Json tokens = auth_get_saved_tokens();
  if (!tokens.is_object()) return "";
  auto access = tokens.find("access_token");
  if (access == tokens.end() || !access->is_string()) return "";
  auto payload = decode_jwt_payload(access->get_ref<const std::string&>());
  if (!payload || !payload->is_object()) return "";
  auto sub = payload->find("sub");
  if (sub == payload->end() || !sub->is_string()) return "";
  const auto key = user_fingerprint_key();
  if (!key) return "";
  auto digest = hmac_sha256(*key, sub->get_ref<const std::string&>());
  if (!digest) return "";
  std::string fingerprint = hex_lower(*digest);
  {
    std::lock_guard lock(cache.mutex);
    if (token_generation.load() == generation) cache.value = fingerprint;
  }
  return fingerprint;
}

void clear_user_fingerprint() {
  FingerprintCache& cache = fingerprint_cache();
  std::lock_guard lock(cache.mutex);
  cache.value.reset();
}

}  // namespace velk
