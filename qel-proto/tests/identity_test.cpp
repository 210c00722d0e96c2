/*
 * Tests key derivation and public key decoding. The RFC 8032 seeds must give their published
 * public keys, and random seeds must give keys that decode. A table of edge encodings covers
 * small-order points, which are accepted, along with a y with no x, the sign bit on x = 0 and an
 * unreduced y, which are refused. Random bytes are checked against libsodium's point check. The
 * span form's length error and the hex text are checked as well.
 */
#include "qel/proto/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "qel/testing/bytes.hpp"

namespace qel::identity {
namespace {

TEST(Identity, DerivesTheRfc8032PublicKeysFromTheirSecrets) {
  struct Case {
    const char* name;
    const char* secret;
    const char* public_key;
  };
  const Case cases[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
  };
  for (const Case& c : cases) {
    const auto secret = qel::testing::array_from_hex<32>(c.secret);
    const Identity id = Identity::from_secret_bytes(secret);
    // Comparing hex text also checks that public_key_hex writes lower case.
    EXPECT_EQ(public_key_hex(id.public_key()), c.public_key) << c.name;
    EXPECT_EQ(id.secret_bytes(), secret) << c.name;
    // from_secret_bytes relies on this round trip before it builds an Identity.
    const auto reread = PublicKey::from_bytes(id.public_key().to_bytes());
    ASSERT_TRUE(reread.has_value()) << c.name;
    EXPECT_EQ(*reread, id.public_key()) << c.name;
  }
}

TEST(Identity, GeneratedIdentitiesDifferAndTheirKeysDecode) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  // Two random 32-byte seeds coincide with negligible chance, so equality points at the random
  // source.
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  // Deriving again from secret_bytes gives the same key, so secret_bytes returns the seed itself.
  EXPECT_EQ(Identity::from_secret_bytes(a.secret_bytes()).public_key(), a.public_key());
  const std::string hex = public_key_hex(a.public_key());
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Encodings worked out independently of this code (Python, over the curve equation).
TEST(PublicKey, AcceptsExactlyTheEncodingsThatDecodeToACurvePoint) {
  struct Case {
    const char* what;
    const char* hex;
    bool accepted;
  };
  const Case cases[] = {
      {"identity (y = 1)", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"order 2 (y = -1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true},
      {"order 4 (y = 0)", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"order 4, negative x", "0000000000000000000000000000000000000000000000000000000000000080",
       true},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"order 8, negative x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       true},
      {"order 8 (other)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 7 has no x", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 2, sign set", "0200000000000000000000000000000000000000000000000000000000000080",
       false},
      {"x = 0 with the sign bit (y = 1)",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"x = 0 with the sign bit (y = -1)",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p is not reduced", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
  };
  for (const Case& c : cases) {
    const auto bytes = qel::testing::array_from_hex<32>(c.hex);
    const auto key = PublicKey::from_bytes(bytes);
    // ASSERT ends the test at the first row whose verdict differs, naming it.
    ASSERT_EQ(key.has_value(), c.accepted) << c.what;
    if (key) {
      // An accepted key keeps its bytes as given, the sign bit included.
      EXPECT_EQ(key->to_bytes(), bytes) << c.what;
    } else {
      EXPECT_EQ(key.error().kind, IdentityError::Kind::BadPublicKey) << c.what;
      EXPECT_EQ(key.error().display(), "invalid ed25519 public key") << c.what;
      EXPECT_EQ(key.error().debug(), "BadPublicKey") << c.what;
    }
  }
}

// Every point libsodium considers a valid prime-order point must be accepted too.
TEST(PublicKey, AgreesWithLibsodiumOnRandomValues) {
  // randombytes_buf needs libsodium ready, and this test calls no Identity function that would
  // prepare it.
  ASSERT_GE(sodium_init(), 0);
  int sodium_valid = 0;
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    const bool ours = PublicKey::from_bytes(bytes).has_value();
    // Only one direction is checked: libsodium also refuses valid curve points outside the
    // prime-order subgroup, which from_bytes accepts.
    if (crypto_core_ed25519_is_valid_point(bytes.data()) == 1) {
      ++sodium_valid;
      EXPECT_TRUE(ours) << to_hex(bytes);
    }
    accepted += ours ? 1 : 0;
  }
  // Half of all y values have an x; a coin this unfair means the field check is broken.
  EXPECT_GT(accepted, 800);
  EXPECT_LT(accepted, 1200);
  // At about one in sixteen, roughly 125 of 2000 are expected; a count above zero shows the inner
  // check ran at all.
  EXPECT_GT(sodium_valid, 0);  // about one in sixteen lies in the prime-order subgroup
}

TEST(PublicKey, SpanFormChecksTheLength) {
  const std::array<std::uint8_t, 31> short_key{};
  // The length is refused before any decoding, so the zero content does not matter.
  const auto key = PublicKey::from_bytes(std::span<const std::uint8_t>(short_key));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().debug(), "BadLength { expected: 32, got: 31 }");
  EXPECT_EQ(key.error().display(), "bad length: expected 32 bytes, got 31");
  // BadHex is built directly here just to check its text.
  EXPECT_EQ(IdentityError{IdentityError::Kind::BadHex}.display(), "invalid hex");
}

TEST(Hex, WritesTwoLowerCaseDigitsPerByte) {
  // An empty span gives an empty string.
  EXPECT_EQ(to_hex({}), "");
  const std::uint8_t bytes[] = {0x00, 0xff, 0x0a};
  EXPECT_EQ(to_hex(bytes), "00ff0a");
}

}  // namespace
}  // namespace qel::identity
