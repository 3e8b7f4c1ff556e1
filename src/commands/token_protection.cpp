/*
 * Seals and opens the text of the token file with one 32-byte key per user. Sealing takes the key
 * from the Secret Service, or from a key file when that cannot be used, and creates one when
 * neither holds any; opening tries the keys that already exist and creates none. Keys found or
 * made are kept in one process-wide cache, whose mutex guards its fields but is released during
 * the slow lookups. Changing the key store empties that cache, so the next call looks the keys up
 * again.
 */
#include "commands/token_protection.hpp"

#include <libsecret/secret.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace velk {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeySize = 32;

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    // Zeroing the struct also ends the attribute list, since libsecret stops at the first
    // attribute without a name.
    SecretSchema made{};
    made.name = "com.varno.velk.TokenKey";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}
constexpr const char* kPurpose = "token-file";

// Shared by all threads; the fields after the mutex are read and written only while it is held.
struct KeyCache {
  std::mutex mutex;
  TokenKeyStore store = TokenKeyStore::SecretServiceThenFile;
  std::optional<std::string> secret_service_key;
  std::optional<std::string> file_key;
  // Set after a failed lookup and kept until the store is chosen again, so later calls go straight
  // to the key file instead of waiting on the service each time.
  bool secret_service_unreachable = false;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

std::optional<std::string> decode_key_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // The stored text carries no padding: 32 bytes encode to 43 characters, and the strict decoder
  // gets the one "=" that makes 44.
  auto bytes = base64url_decode_strict(std::string(text) + "=");
  if (!bytes || bytes->size() != kKeySize) return std::nullopt;
  return bytes;
}

// Without a session bus the Secret Service cannot answer; do not let the library try to start one.
bool session_bus_available() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// Only an error sets the flag. A missing entry or a text that does not decode to a key gives
// nothing but leaves the service counted as reachable, so a key can still be created there.
std::optional<std::string> secret_service_lookup(bool& unreachable) {
  GError* error = nullptr;
  gchar* text =
      secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) {
    unreachable = true;
    g_error_free(error);
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto key = decode_key_text(text);
  secret_password_free(text);
  return key;
}

std::optional<std::string> secret_service_create() {
  const std::string key = secure_random_bytes(kKeySize);
  const std::string text = base64url_encode(key);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Velkapp token key",
                                 text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) g_error_free(error);
  // The key is handed out only once it is stored; otherwise a file could be sealed under a key
  // that is gone when the process ends.
  if (!stored) return std::nullopt;
  return key;
}

std::optional<std::string> file_key_read() {
  auto text = read_text_file(token_key_file_path());
  if (!text) return std::nullopt;
  return decode_key_text(*text);
}

std::optional<std::string> file_key_create() {
  const fs::path path = token_key_file_path();
  std::error_code ec;
  if (!fs::exists(path.parent_path(), ec)) {
    if (!create_folder(path.parent_path(), FileAccess::OwnerOnly)) return std::nullopt;
  }
  const std::string key = secure_random_bytes(kKeySize);
  if (!write_file_atomic(path, base64url_encode(key) + "\n", FileAccess::OwnerOnly)) {
    return std::nullopt;
  }
  return key;
}

// Every key that can open a protected file, without creating any.
std::vector<std::string> available_keys() {
  KeyCache& c = key_cache();
  TokenKeyStore store;
  std::optional<std::string> secret, file;
  bool unreachable;
  {
    // The state is copied and the lock dropped, because the lookup below may block on the bus.
    std::lock_guard lock(c.mutex);
    store = c.store;
    secret = c.secret_service_key;
    file = c.file_key;
    unreachable = c.secret_service_unreachable;
  }
  if (!secret && store == TokenKeyStore::SecretServiceThenFile && !unreachable &&
      session_bus_available()) {
    bool failed = false;
    secret = secret_service_lookup(failed);
    std::lock_guard lock(c.mutex);
    if (secret) c.secret_service_key = secret;
    if (failed) c.secret_service_unreachable = true;
  }
  if (!file) {
    file = file_key_read();
    std::lock_guard lock(c.mutex);
    if (file) c.file_key = file;
  }
  std::vector<std::string> keys;
  if (secret) keys.push_back(*secret);
  if (file) keys.push_back(*file);
  return keys;
}

// The key new files are sealed with, created on first use. Creation is serialised, so two
// saves at once cannot each make a key and leave a file sealed under the one that lost.
std::optional<std::string> sealing_key() {
  // Separate from the cache mutex, which available_keys locks itself and which is not recursive.
  static std::mutex creation;
  std::lock_guard creating(creation);
  KeyCache& c = key_cache();
  const auto keys = available_keys();
  TokenKeyStore store;
  bool use_secret_service;
  {
    std::lock_guard lock(c.mutex);
    if (c.secret_service_key) return c.secret_service_key;
    store = c.store;
    use_secret_service = store == TokenKeyStore::SecretServiceThenFile &&
                         !c.secret_service_unreachable && session_bus_available();
  }
  // Reached even when a key file exists: new files then move to the Secret Service key, while the
  // file key still opens the older ones.
  if (use_secret_service) {
    if (auto key = secret_service_create()) {
      std::lock_guard lock(c.mutex);
      c.secret_service_key = key;
      return key;
    }
  }
  // No Secret Service key was cached above, so what is left here is the file key.
  if (!keys.empty()) return keys.back();
  auto key = file_key_create();
  if (key) {
    std::lock_guard lock(c.mutex);
    c.file_key = key;
  }
  return key;
}

}  // namespace

void set_token_key_store(TokenKeyStore store) {
  KeyCache& c = key_cache();
  std::lock_guard lock(c.mutex);
  c.store = store;
  c.secret_service_key.reset();
  c.file_key.reset();
  c.secret_service_unreachable = false;
}

fs::path token_key_file_path() {
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
    base = fs::path(entry->pw_dir) / ".config";
  }
  return base / "com.varno.velk" / "token.key";
}

bool is_protected_tokens(std::string_view stored) {
  return stored.starts_with(kProtectedTokensMarker);
}

Result<std::string> protect_tokens(std::string_view plain) {
  auto key = sealing_key();
  if (!key) return fail("no key for the token file could be stored");
  auto sealed = seal_aes_gcm(*key, plain, kProtectedTokensMarker);
  if (!sealed) return fail("the token file could not be encrypted");
  return std::string(kProtectedTokensMarker) + *sealed;
}

std::optional<std::string> unprotect_tokens(std::string_view stored) {
  if (!is_protected_tokens(stored)) return std::string(stored);
  const std::string_view sealed = stored.substr(kProtectedTokensMarker.size());
  // AES-GCM authenticates the data, so a wrong key fails instead of yielding garbage, and the next
  // one can be tried.
  for (const std::string& key : available_keys()) {
    if (auto plain = open_aes_gcm(key, sealed, kProtectedTokensMarker)) return plain;
  }
  return std::nullopt;
}

}  // namespace velk
