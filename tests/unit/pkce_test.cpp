/*
 * Checks the sign-in helpers against fixed vectors: the verifier and challenge pair, the authorize
 * URL built from it, and the encoding and crypto routines the program uses. The PKCE tests go from
 * raw bytes to a base64url verifier, from there to its challenge, and then to the URL that carries
 * that challenge. The service addresses are shared state, so a guard swaps them for one test and
 * puts them back. The remaining tests pin how bad input, a wrong key or a failing library is
 * reported.
 */
#include <gtest/gtest.h>

#include <set>

#include "commands/auth.hpp"
#include "net.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

// Points all five service addresses at one base for the length of a scope. set_service_urls hands
// back the addresses it replaced, and the destructor reinstates them, so later tests don't see the
// test host.
class ServiceUrlsGuard {
 public:
  explicit ServiceUrlsGuard(std::string sign_in) {
    previous_ = set_service_urls(ServiceUrls{sign_in, sign_in, sign_in, sign_in, sign_in});
  }
  ~ServiceUrlsGuard() { set_service_urls(previous_); }

 private:
  ServiceUrls previous_;
};

TEST(Pkce, KnownVectorOfTheStandard) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The length comes from sizeof, as the octets are not a terminated string. 32 bytes give 43
  // characters once the single padding sign is dropped.
  const std::string verifier =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairsAreUrlSafeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const PkcePair pair = generate_pkce_pair();
    for (const std::string& text : {pair.code_verifier, pair.code_challenge}) {
      EXPECT_EQ(text.size(), 43u);
      EXPECT_EQ(text.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    }
    EXPECT_EQ(pair.code_challenge, pkce_challenge(pair.code_verifier));
    // insert reports false for a value already in the set, so a repeated verifier fails here.
    EXPECT_TRUE(seen.insert(pair.code_verifier).second);
  }
}

TEST(Pkce, AuthorizeUrlByteForByte) {
  ServiceUrlsGuard urls("https://auth.example.test");
  EXPECT_EQ(build_authorize_url("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
            "https://auth.example.test/oauth2/v3/authorize?client_id=ownerapi"
            "&redirect_uri=https://auth.example.test/void/callback&response_type=code"
            "&scope=openid email offline_access&state="
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256");
  // State and challenge are percent-encoded, with "~" left alone, while the spaces in scope and
  // the slashes in redirect_uri go out raw.
  EXPECT_EQ(build_authorize_url("a+b/c=", "s t~"),
            "https://auth.example.test/oauth2/v3/authorize?client_id=ownerapi"
            "&redirect_uri=https://auth.example.test/void/callback&response_type=code"
            "&scope=openid email offline_access&state=s%20t~&code_challenge=a%2Bb%2Fc%3D"
            "&code_challenge_method=S256");

  const OrderedJson built = auth_build_url();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built.begin().key(), "auth_url");
  const std::string url = built["auth_url"];
  const std::string verifier = built["code_verifier"];
  // The challenge in the URL must belong to the verifier returned beside it. The closing "&" rules
  // out extra characters after it.
  EXPECT_NE(url.find("&state=&code_challenge=" + pkce_challenge(verifier) + "&"),
            std::string::npos);
}

TEST(Encoding, StrictBase64Url) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Stray bits are those left over after the last whole byte, and they must be zero: "g" is 32
  // (100000), so "Zg==" passes, while "h" is 33 (100001) and leaves a one.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"-_8=", "\xfb\xff"},
      {"Zh==", std::nullopt},  // stray bits
      {"Zm9=", std::nullopt},  // stray bits
      {"Z===", std::nullopt},
      {"Zg=", std::nullopt},   // not a multiple of four
      {"+/8=", std::nullopt},  // standard alphabet
      {"Zg=a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64url_decode_strict(c.text), c.bytes) << c.text;
  // The encoder leaves out the padding that the strict decoder wants: these two bytes decode from
  // "-_8=" above.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Encoding, LossyUtf8AndHex) {
  EXPECT_EQ(to_valid_utf8("ok é"), "ok é");
  EXPECT_EQ(to_valid_utf8("a\xc3"), "a\xef\xbf\xbd");
  EXPECT_EQ(to_valid_utf8("\xe2\x82z"), "\xef\xbf\xbdz");  // one replacement per broken sequence
  // A0 cannot follow ED in UTF-8, so no two of these bytes form a valid beginning and each gets
  // its own replacement.
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  // The explicit length matters, since the text starts with a zero byte and would otherwise be
  // empty.
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(Crypto, HmacFailuresAreErrorsNotZeros) {
  // A key longer than the library's length type: refused before a byte of it is read, where the
  // library was handed a negative length and its zeroed output passed for a digest.
  const char byte = 'k';
  // The view claims 2^31 bytes, one more than a 32-bit int holds, over a single real byte.
  const std::string_view too_long(&byte, std::size_t{1} << 31);
  auto digest = hmac_sha256(too_long, "message");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), "the HMAC key is too long");
  EXPECT_EQ(hmac_sha256(std::string(1000, 'k'), "").value().size(), 32u);
}

TEST(CryptoDeathTest, AFailedDigestIsFatalNotZeros) {
  // A crypto library whose only provider implements nothing: every digest fails. The child is
  // started afresh, so the library reads this configuration when it first starts.
  test::TempDir dir;
  test::write_file(dir / "openssl.cnf",
                   "openssl_conf = init\n[init]\nproviders = providers\n"
                   "[providers]\nnull = null\n[null]\nactivate = 1\n");
  test::EnvGuard conf("OPENSSL_CONF", (dir / "openssl.cnf").string());
  // A plainly forked child could inherit a library that earlier tests had already started with
  // working digests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)sha256("verifier"), "digest");
}

TEST(Crypto, HmacKnownVectorAndSealing) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?").value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string key(32, 'k');
  auto sealed = seal_aes_gcm(key, "secret text", "ctx");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(open_aes_gcm(key, *sealed, "ctx"), "secret text");
  // A wrong key, another context or one flipped bit each yield no text at all, not garbled text.
  EXPECT_EQ(open_aes_gcm(std::string(32, 'x'), *sealed, "ctx"), std::nullopt);
  EXPECT_EQ(open_aes_gcm(key, *sealed, "other"), std::nullopt);
  std::string tampered = *sealed;
  tampered[14] ^= 1;
  EXPECT_EQ(open_aes_gcm(key, tampered, "ctx"), std::nullopt);
}

}  // namespace
}  // namespace velk
