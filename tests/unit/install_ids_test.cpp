/*
 * Checks the steps behind the per-install hash from the bottom up: base32 text, HMAC-SHA-256 and
 * random ids first, then install_hash, which ties a key in the settings to a message. The hash
 * reads its key from the store's "secret" member; if that is missing or unusable, a new key is
 * drawn, put in the store and saved to the settings file. FailingRandom swaps the random source
 * for a while to reach the paths where no key can be drawn.
 */
#include "util/install_ids.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/test_env.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

// A random source that fails while the object lives.
struct FailingRandom {
  // Installs the failing source and keeps the earlier one in a single step, as soon as the object
  // is made.
  RandomSource previous = set_random_source([](unsigned char*, std::size_t) { return false; });
  // Runs even when an assertion leaves the test early, so later tests draw real random bytes
  // again.
  ~FailingRandom() { set_random_source(previous); }
};

TEST(Base32Test, Rfc4648VectorsWithoutPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view padded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const Case& c : cases) {
    // Cuts at the first "=". A text without padding, such as that for "fooba", has none, and
    // substr then takes it whole.
    std::string trimmed(c.padded.substr(0, c.padded.find('=')));
    EXPECT_EQ(base32_encode_trimmed(c.bytes), trimmed) << c.bytes;
    EXPECT_EQ(base32_decode_strict(c.padded), std::string(c.bytes)) << c.padded;
  }
}

// Each character carries five bits, rounded up: 1 byte is 8 bits and needs 2 characters, 20 bytes
// are 160 bits and need exactly 32, and 32 bytes are 256 bits and need 52. The second argument is
// an upper bound: a shorter text is not filled up to it.
TEST(Base32Test, LengthsAndCuts) {
  EXPECT_EQ(base32_encode_trimmed("", 5), "");
  EXPECT_EQ(base32_encode_trimmed(std::string(1, '\xff')).size(), 2u);
  EXPECT_EQ(base32_encode_trimmed(std::string(5, 'a')).size(), 8u);
  EXPECT_EQ(base32_encode_trimmed(std::string(20, 'a')).size(), 32u);
  EXPECT_EQ(base32_encode_trimmed(std::string(32, 'a')).size(), 52u);
  EXPECT_EQ(base32_encode_trimmed("foobar", 3), "MZX");
  EXPECT_EQ(base32_encode_trimmed("foobar", 0), "");
  EXPECT_EQ(base32_encode_trimmed("foobar", 60), "MZXW6YTBOI");
}

// Accepting any of these would let several texts stand for the same bytes, or let damaged text
// pass. In "MZ" the ten bits are 01100 11001: eight make "f" and the last two are 01, whereas "MY"
// ends in 00.
TEST(Base32Test, StrictDecodingRefusesNonCanonicalText) {
  for (std::string_view bad : {
           "mzxw6ytb",          // lower case
           "MZXW6YT1",          // outside the alphabet
           "MZXW6YT",           // not a multiple of eight
           "MZ======",          // leftover bits not zero ("f" is MY)
           "M=======",          // seven "=" cannot end a group
           "MZXW6Y==",          // two "=" cannot end a group
           "MZ=W6YTB",          // "=" inside the text
           "MZXW6YTB========",  // a whole group of padding
       }) {
    EXPECT_EQ(base32_decode_strict(bad), std::nullopt) << bad;
  }
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view hex;
  };
  // The block of SHA-256 is 64 bytes, so only the 131-byte key takes the path that hashes the key
  // first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data).value()), c.hex);
}

TEST(RandomIdTest, DrawsEnoughBytesForTheCut) {
  struct Case {
    std::size_t byte_count;
    std::optional<std::size_t> cut;
    std::size_t length;
  };
  // The cut can ask for more than byte_count yields: 16 bytes give only 26 characters, so a cut of
  // 32 needs 20 bytes, and a cut of 10 with no bytes asked for needs 7. Without a cut the length
  // follows from the bytes alone.
  for (const Case& c : {Case{16, 32, 32}, Case{32, std::nullopt, 52}, Case{0, 10, 10},
                        Case{0, std::nullopt, 0}, Case{1, std::nullopt, 2}}) {
    auto id = random_base32_id(c.byte_count, c.cut);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), c.length);
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  }
  // At 32 characters of five bits, a repeat among twenty ids would point to a broken source, not
  // to chance.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(random_base32_id(16, 32).value());
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RandomIdTest, FailingRandomSourceIsAnErrorNotACrash) {
  FailingRandom failing;
  EXPECT_FALSE(random_base32_id(16, 32));
  EXPECT_FALSE(try_secure_random_bytes(8));
  EXPECT_TRUE(random_base32_id(0, std::nullopt));  // nothing to draw
}

class InstallHashTest : public ::testing::Test {
 protected:
  // Must stay above file, whose initializer uses it: members are initialized in the order they are
  // declared.
  test::TempDir dir;
  fs::path file = dir / "settings.json";
  // Base32 of the bytes 0..31.
  static constexpr std::string_view kKnownKey =
      "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";
};

TEST_F(InstallHashTest, KnownKeyGivesTheKeyedHash) {
  SettingsStore store{.path = file, .values = Json{{"secret", kKnownKey}}};
  EXPECT_EQ(install_hash(store, "RN123", 16), "BLRVWHASXJSG6AV3");
  EXPECT_EQ(install_hash(store, "", 16), "2OFUECLNQD2F7ATL");  // the empty message, not ""
  // A bound of 60 gives all 52 characters, which fits a 32-byte hash, and the 16-character result
  // above is its beginning.
  EXPECT_EQ(install_hash(store, "RN123", 60),
            "BLRVWHASXJSG6AV3SL6UK4K4RUDRPET7OHH2ZHZDYJEWMGJZ5GKQ");
  EXPECT_EQ(install_hash(store, "RN123", 0), "");
  EXPECT_FALSE(fs::exists(file));  // a usable key is never rewritten
}

TEST_F(InstallHashTest, MissingOrUnusableKeyIsReplacedAndKept) {
  const Json unusable[] = {
      nullptr,                                           // no key at all (member removed below)
      Json(42),                                          // not a text
      Json(std::string(kKnownKey).substr(0, 51) + "a"),  // lower case
      Json("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYP1"),  // outside the alphabet
      Json(""),                                                      // decodes to no key at all
      Json("AE"),  // one byte: every hash guessable
  };
  for (const Json& stored : unusable) {
    // Each round starts without a file, so what load_settings finds below was saved in that round.
    fs::remove(file);
    SettingsStore store{.path = file};
    if (!stored.is_null()) store.values["secret"] = stored;
    const auto first = install_hash(store, "RN123", 16);
    ASSERT_TRUE(first) << stored;
    const Json& secret = store.values["secret"];
    ASSERT_TRUE(secret.is_string());
    // 52 characters are a fresh key of 32 bytes.
    EXPECT_EQ(secret.get<std::string>().size(), 52u) << stored;
    EXPECT_EQ(load_settings(file).values["secret"], secret) << stored;
    EXPECT_EQ(install_hash(store, "RN123", 16), first);  // the second call finds the key
    SettingsStore reloaded = load_settings(file);
    // The same hash from a store read anew shows that the key is kept across restarts, not just in
    // memory.
    EXPECT_EQ(install_hash(reloaded, "RN123", 16), first);
  }
}

TEST_F(InstallHashTest, UnwritableFileStillUsesTheNewKey) {
  // The parent of the settings path is made a plain file below, so neither the folder nor the
  // settings file can be created.
  SettingsStore store{.path = dir / "missing-folder-is-a-file" / "settings.json"};
  test::write_file(dir / "missing-folder-is-a-file", "x");
  const auto first = install_hash(store, "RN1", 16);
  ASSERT_TRUE(first);
  // Equal results show that the new key stayed in the store's values although saving failed.
  EXPECT_EQ(install_hash(store, "RN1", 16), first);
}

// With no random bytes there is no hash, and no half-made key may remain in the store or on disk.
TEST_F(InstallHashTest, FailingRandomSourceChangesNothing) {
  SettingsStore store{.path = file};
  FailingRandom failing;
  EXPECT_FALSE(install_hash(store, "RN1", 16));
  EXPECT_FALSE(store.values.contains("secret"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace velk
