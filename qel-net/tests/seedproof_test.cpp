/*
 * Tests the mesh seed proof. derive_mesh_key turns a secret, a name and a generation into a
 * 32-byte MeshKey. seed_proof_tag turns a SeedProofContext, that key and a role into a 32-byte
 * Tag, and verify_seed_proof checks a received tag of any length against it. SeedProofMsg is the
 * wire message: a kind byte, 0 to 3 for nonce, tag, offer and proofs, then a big-endian body. The
 * tests fix its sizes and layout and list inputs that decode must refuse.
 */
#include "qel/net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/testing/bytes.hpp"
#include "rfc8032_keys.hpp"

namespace qel::seedproof {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::testing::array_from_hex;
using qel::testing::concat;
using qel::testing::filled;
using qel::testing::from_hex;

// The two peers of the vectors below.
identity::PublicKey dialer_key() {
  return qel::testing::rfc8032_key_1();
}
identity::PublicKey acceptor_key() {
  return qel::testing::rfc8032_key_2();
}

// A name with a two-byte character, so its length prefix counts bytes.
const std::string kName =
    "k\xC3\xB8"
    "de";

// The shared context: the name, generation 1, the two peer keys, and two nonces filled with
// different bytes, so swapping them changes the input.
SeedProofContext context() {
  return SeedProofContext{kName,           1, dialer_key(), acceptor_key(), filled<32>(0xd0),
                          filled<32>(0xa0)};
}

// Expected values come from a separate HKDF/HMAC implementation with the same labels.
TEST(SeedProof, MeshKeyAndTagMatchAnIndependentComputation) {
  // Secret bytes 0, 1, ... 19.
  Bytes counting(20);
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(derive_mesh_key(counting, "tandrove", 7),
            array_from_hex<32>("a949af925270c89a308d865e8235805eb110489e8884bfcfd1fd7e699f05f99d"));

  // The key every later tag test uses; a different secret or name would change all of their
  // expected values.
  const MeshKey key = derive_mesh_key(Bytes(20, 0x11), kName, 1);
  EXPECT_EQ(key,
            array_from_hex<32>("9104b7a1d95d080695cb59a7b84603e141f3aee71374a47ffbc2e7ee27a1da4a"));
  EXPECT_EQ(seed_proof_tag(context(), key, SeedProofRole::Dialer),
            array_from_hex<32>("39b00ff1c86324c7541119e1986c0b595e18d0f44fb7db44d6c705136c5dad86"));
}

TEST(SeedProof, MeshKeySeparatesSecretsNamesAndGenerations) {
  const Bytes secret(20, 0x42);
  const MeshKey base = derive_mesh_key(secret, "ab", 1);
  // Derivation repeats exactly, while a different generation, one name character fewer, or a
  // secret of other bytes each gives a different key.
  EXPECT_EQ(base, derive_mesh_key(secret, "ab", 1));
  EXPECT_NE(base, derive_mesh_key(secret, "ab", 2));
  EXPECT_NE(base, derive_mesh_key(secret, "a", 1));
  EXPECT_NE(base, derive_mesh_key(Bytes(20, 0x43), "ab", 1));
  // Any secret length is accepted, the empty one included.
  EXPECT_NE(derive_mesh_key({}, "ab", 1), derive_mesh_key(Bytes(1, 0), "ab", 1));
}

TEST(SeedProof, TagBindsRoleKeysAndNonces) {
  const MeshKey key = derive_mesh_key(Bytes(20, 0x11), kName, 1);
  const Tag dialer = seed_proof_tag(context(), key, SeedProofRole::Dialer);
  // The two roles give different tags for the same context and key.
  EXPECT_NE(dialer, seed_proof_tag(context(), key, SeedProofRole::Acceptor));

  SeedProofContext swapped_nonces = context();
  std::swap(swapped_nonces.dialer_nonce, swapped_nonces.acceptor_nonce);
  EXPECT_NE(dialer, seed_proof_tag(swapped_nonces, key, SeedProofRole::Dialer));

  SeedProofContext swapped_keys = context();
  std::swap(swapped_keys.dialer_key, swapped_keys.acceptor_key);
  EXPECT_NE(dialer, seed_proof_tag(swapped_keys, key, SeedProofRole::Dialer));

  SeedProofContext other_generation = context();
  other_generation.generation = 2;
  EXPECT_NE(dialer, seed_proof_tag(other_generation, key, SeedProofRole::Dialer));
}

TEST(SeedProof, VerifyAcceptsOnlyTheExactTagOfTheGivenRole) {
  const MeshKey key = derive_mesh_key(Bytes(20, 0x11), kName, 1);
  const Tag tag = seed_proof_tag(context(), key, SeedProofRole::Acceptor);
  EXPECT_TRUE(verify_seed_proof(context(), key, SeedProofRole::Acceptor, tag));
  EXPECT_FALSE(verify_seed_proof(context(), key, SeedProofRole::Dialer, tag));
  EXPECT_FALSE(verify_seed_proof(context(), derive_mesh_key(Bytes(20, 0x12), kName, 1),
                                 SeedProofRole::Acceptor, tag));

  // A single flipped bit in the first byte.
  Tag flipped = tag;
  flipped[0] ^= 0x80;
  EXPECT_FALSE(verify_seed_proof(context(), key, SeedProofRole::Acceptor, flipped));

  // Lengths of 33, 31 and 0 bytes all fail, so only an exact 32-byte match passes.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_seed_proof(context(), key, SeedProofRole::Acceptor, longer));
  EXPECT_FALSE(
      verify_seed_proof(context(), key, SeedProofRole::Acceptor, std::span(tag).first(31)));
  EXPECT_FALSE(verify_seed_proof(context(), key, SeedProofRole::Acceptor, {}));
}

TEST(SeedProofMsg, EncodesAndDecodesEveryKind) {
  struct Case {
    const char* what;
    SeedProofMsg message;
    std::size_t length;
  };
  // Nonce and tag are 1 kind byte plus 32. An offer adds a 4-byte name count (37), then 4 bytes
  // plus the name's bytes for each name: tandrove costs 12, the empty name 4 and the 5-byte kName
  // 9. Proofs are 1 + 4 for the count plus 40 per entry (an 8-byte step and a 32-byte tag), giving
  // 5, 45 and 85.
  const Case cases[] = {
      {"nonce", {SeedProofMsg::Nonce{filled<32>(1)}}, 33},
      {"tag", {SeedProofMsg::Tag{filled<32>(2)}}, 33},
      {"empty offer", {SeedProofMsg::Offer{filled<32>(3), {}}}, 37},
      {"offer", {SeedProofMsg::Offer{filled<32>(4), {"tandrove", "", kName}}}, 37 + 12 + 4 + 9},
      {"no proofs", {SeedProofMsg::Proofs{}}, 5},
      {"one proof", {SeedProofMsg::Proofs{{{7, filled<32>(5)}}}}, 45},
      {"two proofs",
       {SeedProofMsg::Proofs{{{~std::uint64_t{0}, filled<32>(6)}, {0, filled<32>(7)}}}},
       85},
  };
  for (const Case& c : cases) {
    const Bytes bytes = c.message.encode();
    EXPECT_EQ(bytes.size(), c.length) << c.what;
    // Decoding the encoded bytes gives back an equal message.
    EXPECT_EQ(SeedProofMsg::decode(bytes), c.message) << c.what;
  }
}

TEST(SeedProofMsg, ByteLayoutIsBigEndianWithLengthPrefixedNames) {
  const Bytes offer = SeedProofMsg{SeedProofMsg::Offer{filled<32>(0xAA), {"ab"}}}.encode();
  // Kind 2, the 32 nonce bytes, then the count 1 and the length 2 as four big-endian bytes each,
  // then the name itself.
  Bytes expected{2};
  expected.insert(expected.end(), 32, 0xAA);
  const Bytes names{0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'};
  expected.insert(expected.end(), names.begin(), names.end());
  EXPECT_EQ(offer, expected);

  const Bytes proofs =
      SeedProofMsg{SeedProofMsg::Proofs{{{0x0102030405060708ULL, filled<32>(0xBB)}}}}.encode();
  // Kind 3, count 1, then the step with its most significant byte first, then the 32 tag bytes.
  Bytes expected_proofs{3, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  expected_proofs.insert(expected_proofs.end(), 32, 0xBB);
  EXPECT_EQ(proofs, expected_proofs);
}

TEST(SeedProofMsg, DecoderRefusesEveryMalformation) {
  // A full 32-byte nonce and a full 40-byte proof entry, so each case fails only for the flaw it
  // names.
  const Bytes nonce(32, 9);
  const Bytes entry(40, 1);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each of these must decode to nullopt: kinds above 3, bodies a byte short or long, lengths and
  // counts that run past the data or leave bytes after it, and names that are not valid UTF-8,
  // including overlong encodings. An offer body needs at least 36 bytes, the nonce plus the count,
  // so 35 fails.
  const Case cases[] = {
      {"empty", {}},
      {"tag byte 4", concat({{4}, nonce})},
      {"tag byte 255", concat({{255}, nonce})},
      {"nonce of 31", concat({{0}, Bytes(31, 9)})},
      {"nonce of 33", concat({{0}, Bytes(33, 9)})},
      {"tag of 31", concat({{1}, Bytes(31, 9)})},
      {"tag with nothing", {1}},
      {"offer body of 35", concat({{2}, Bytes(35, 0)})},
      {"offer missing a name length", concat({{2}, nonce, {0, 0, 0, 1}})},
      {"offer name length cut short", concat({{2}, nonce, {0, 0, 0, 1, 0, 0}})},
      {"offer name past the end", concat({{2}, nonce, {0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'}})},
      {"offer name not UTF-8", concat({{2}, nonce, {0, 0, 0, 1, 0, 0, 0, 2, 0xC3, 0x28}})},
      {"offer overlong UTF-8", concat({{2}, nonce, {0, 0, 0, 1, 0, 0, 0, 2, 0xC0, 0xAF}})},
      {"offer byte after the last name", concat({{2}, nonce, {0, 0, 0, 1, 0, 0, 0, 1, 'a', 0}})},
      {"offer byte after an empty list", concat({{2}, nonce, {0, 0, 0, 0, 0}})},
      {"offer counting 4294967295 names", concat({{2}, nonce, {0xFF, 0xFF, 0xFF, 0xFF}})},
      {"offer name length 4294967295", concat({{2}, nonce, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"proofs without a count", {3, 0, 0, 0}},
      {"proofs count 3", concat({{3, 0, 0, 0, 3}, entry, entry, entry})},
      {"proofs count 4294967295", {3, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"proof entry cut short", concat({{3, 0, 0, 0, 1}, Bytes(39, 1)})},
      {"second proof entry missing", concat({{3, 0, 0, 0, 2}, entry})},
      {"byte after the last proof", concat({{3, 0, 0, 0, 1}, entry, {0}})},
      {"byte after no proofs", {3, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeedProofMsg::decode(c.bytes), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace qel::seedproof
