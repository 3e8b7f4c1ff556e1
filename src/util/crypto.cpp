/*
 * Wraps libcrypto's random generator, SHA-256, HMAC and AES-256-GCM so that callers pass and
 * receive byte strings. Random bytes come from one process-wide replaceable source, or from the
 * system's generator when none is set, and seal_aes_gcm draws its nonces there. Failures take two
 * ways out: digests and secure_random_bytes end the process, while the other operations return an
 * error or an empty optional.
 */
#include "util/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace velk {
namespace {

// GCM's default nonce length in OpenSSL, which is why neither direction sets a length. Both sizes
// are part of the sealed layout: changing one makes values sealed earlier unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The mutex guards `source`, which any thread may replace while others ask for bytes.
struct RandomSlot {
  std::mutex mutex;
  RandomSource source;
};

RandomSlot& random_slot() {
  static RandomSlot slot;
  return slot;
}

// RAND_bytes takes its count as an int, so large requests go in pieces of at most 1 MiB: 2.5 MiB
// takes three calls. After a failure the buffer may be partly filled.
bool system_random(unsigned char* buffer, std::size_t count) {
  while (count > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(count, 1 << 20));
    if (RAND_bytes(buffer, chunk) != 1) return false;
    buffer += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace

RandomSource set_random_source(RandomSource source) {
  std::lock_guard lock(random_slot().mutex);
  return std::exchange(random_slot().source, std::move(source));
}

Result<std::string> try_secure_random_bytes(std::size_t count) {
  RandomSource source;
  {
    // The source is copied under the lock and called outside it, so a slow source holds up no
    // other thread and may itself call set_random_source. A call already under way can still use a
    // source that has just been replaced.
    std::lock_guard lock(random_slot().mutex);
    source = random_slot().source;
  }
  std::string out(count, '\0');
  // With nothing to fill, the source is not asked, so a failing one goes unnoticed here.
  if (count == 0) return out;
  const bool ok = source ? source(bytes_of(out), count) : system_random(bytes_of(out), count);
  if (!ok) return fail("the system's secure random source failed");
  return out;
}

std::string secure_random_bytes(std::size_t count) {
  auto bytes = try_secure_random_bytes(count);
  if (!bytes) {
    std::fprintf(stderr, "random\n");
    std::abort();
  }
  return std::move(*bytes);
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int size = 0;
  // A digest of zeros in place of a failure would pass for a real one.
  if (EVP_Digest(bytes.data(), bytes.size(), bytes_of(out), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    std::fprintf(stderr, "digest\n");
    std::abort();
  }
  return out;
}

// Ending the process here means that update and finish never meet a null or uninitialised context.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    std::fprintf(stderr, "digest\n");
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// How the data is cut makes no difference: "ab" then "c" gives the same digest as "abc" at once.
void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    std::fprintf(stderr, "digest\n");
    std::abort();
  }
}

std::string Sha256::finish() {
  std::string out(32, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), bytes_of(out), &size) != 1 ||
      size != out.size()) {
    std::fprintf(stderr, "digest\n");
    std::abort();
  }
  return out;
}

Result<std::string> hmac_sha256(std::string_view key, std::string_view message) {
  // HMAC takes the key length as an int; a longer key would be cut or turned negative by the cast
  // below.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("the HMAC key is too long");
  }
  std::string out(32, '\0');
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message),
            message.size(), bytes_of(out), &size) ||
      size != out.size()) {
    return fail("the HMAC could not be computed");
  }
  return out;
}

std::optional<std::string> seal_aes_gcm(std::string_view key, std::string_view plain,
                                        std::string_view context) {
  if (key.size() != 32) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  // Reusing a nonce under the same key would break GCM's secrecy and its authentication, so each
  // call draws a new one. If the generator fails, the process ends rather than this function
  // returning nullopt.
  const std::string nonce = secure_random_bytes(kNonceSize);
  std::string out = nonce;
  // GCM ciphertext is as long as the plain text: 5 bytes give 12 + 5 + 16 = 33, with the
  // ciphertext at offset 12 and the tag at 17.
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  // The order matters: key and nonce first, then the context (a null output marks it as
  // authenticated only), then the text. The tag can be read only after the final step.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(context),
                        static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonceSize, &len, bytes_of(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes_of(out) + kNonceSize + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> open_aes_gcm(std::string_view key, std::string_view sealed,
                                        std::string_view context) {
  // An empty plain text seals to 28 bytes, nonce and tag alone, so nothing shorter can be split;
  // the check also keeps the subtraction below from wrapping round.
  if (key.size() != 32 || sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the control call takes a pointer to writable memory.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(cipher.size(), '\0');
  int len = 0;
  // The update writes plain text before anything has been verified. The final step compares the
  // tag, which must be set before it, and `out` leaves this function only if that succeeds. A
  // wrong key, another context and altered bytes all end in the same nullopt.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(context),
                        static_cast<int>(context.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes_of(out), &len, bytes_of(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(out) + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velk
