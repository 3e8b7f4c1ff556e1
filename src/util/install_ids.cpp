#include "util/install_ids.hpp"

#include <algorithm>

#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velk {
namespace {

constexpr const char* kSecretKey = "secret";

// The stored key's bytes when it is a Base32 text of a full-length key.
std::optional<std::string> stored_key(const SettingsStore& store) {
  if (!store.values.is_object()) return std::nullopt;
  auto it = store.values.find(kSecretKey);
  if (it == store.values.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  while (text.size() % 8 != 0) text += '=';
  auto bytes = base32_decode_strict(text);
  // A hash is only as private as its key: an empty or one-byte key would make every order id
  // guessable from the reference alone.
  if (!bytes || bytes->size() < kInstallKeyBytes) return std::nullopt;
  return bytes;
}

}  // namespace

Result<std::string> random_base32_id(std::size_t byte_count, std::optional<std::size_t> cut) {
  const std::size_t count = cut ? std::max(byte_count, (*cut * 5 + 7) / 8) : byte_count;
  VELK_TRY(const std::string bytes, try_secure_random_bytes(count));
  return base32_encode_trimmed(bytes, cut);
}

Result<std::string> install_hash(SettingsStore& store, std::string_view text, std::size_t length) {
  auto key = stored_key(store);
  if (!key) {
    VELK_TRY(const std::string fresh, random_base32_id(kInstallKeyBytes, std::nullopt));
    // A failed save is ignored: the store keeps the key, so later calls on it agree.
    (void)settings_set_value(store, kSecretKey, fresh);
    key = stored_key(store);
    if (!key) return fail("the new install key does not decode");
  }
  VELK_TRY(const std::string digest, hmac_sha256(*key, text));
  return base32_encode_trimmed(digest, length);
}

}  // namespace velk
