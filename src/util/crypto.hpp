#pragma once
// Digests, random bytes and authenticated encryption on OpenSSL's libcrypto.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velk {

// `count` bytes from the operating system's secure generator, or the generator's failure.
[[nodiscard]] Result<std::string> try_secure_random_bytes(std::size_t count);
// The same where no caller could go on without the bytes: a failure is fatal ("random").
[[nodiscard]] std::string secure_random_bytes(std::size_t count);

// Fills the buffer and answers true, or answers false for a failed generator.
using RandomSource = std::function<bool(unsigned char* buffer, std::size_t count)>;
// Replaces the generator (tests make it fail); empty restores the system's. Returns the previous.
RandomSource set_random_source(RandomSource source);

// The 32-byte SHA-256 digest; a failure of the crypto library is fatal ("digest").
[[nodiscard]] std::string sha256(std::string_view bytes);
// SHA-256 over data given piece by piece (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The 32-byte digest; the object is spent afterwards.
  [[nodiscard]] std::string finish();

 private:
  void* context_;
};
// The 32-byte HMAC-SHA256 value, or why the crypto library could not give it.
[[nodiscard]] Result<std::string> hmac_sha256(std::string_view key, std::string_view message);

// AES-256-GCM with a fresh 12-byte nonce: nonce, ciphertext and 16-byte tag, concatenated.
// `key` must be 32 bytes; `context` is authenticated but not stored.
[[nodiscard]] std::optional<std::string> seal_aes_gcm(std::string_view key, std::string_view plain,
                                                      std::string_view context);
// Undoes seal_aes_gcm; nothing when the key, the context or the bytes do not match.
[[nodiscard]] std::optional<std::string> open_aes_gcm(std::string_view key, std::string_view sealed,
                                                      std::string_view context);

}  // namespace velk
