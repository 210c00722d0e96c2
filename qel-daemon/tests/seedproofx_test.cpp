/*
 * Tests the seed-proof admission exchange from both sides. Proof states are built from a key table
 * and the agreed subnet names. One side turns its states into role-labelled proof lists, and the
 * other side checks those lists against its own states and an optional subnet policy to get an
 * admission set. Later tests cover the key records and roster entries that are kept for proven
 * subnets, and the length-prefixed byte forms of roster snapshots and record lists, which must
 * decode entirely or not at all.
 */
#include "qel/daemon/seedproofx.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/testing/bytes.hpp"
#include "seedproofx_keys.hpp"

namespace {

using namespace qel::seedproofx;
using qel::identity::Identity;
using qel::identity::PublicKey;
using qel::roster::RosterEntry;
using qel::roster::Tombstone;
using Role = qel::seedproof::SeedProofRole;
using qel::testing::concat;
using qel::testing::field;
using qel::testing::identity_of;
using qel::testing::secret_of;
using qel::testing::subnet_key;
using qel::testing::u32;
using qel::testing::u64;

// A nonce with every byte set to `fill`, so the dialer and acceptor nonces differ visibly in a
// built context.
Nonce nonce_of(std::uint8_t fill) {
  Nonce n{};
  n.fill(fill);
  return n;
}

// Both sides of one exchange: the dialer and acceptor keys and nonces are fixed per test.
struct Exchange {
  // Every Exchange holds the same four values. Two states() calls in one test therefore build
  // contexts that differ only in the key tables passed in.
  PublicKey dialer = identity_of(1).public_key();
  PublicKey acceptor = identity_of(2).public_key();
  Nonce dialer_nonce = nonce_of(0xd1);
  Nonce acceptor_nonce = nonce_of(0xa2);

  // Maps the table through name_map and builds states in agreed-list order. If proof_states
  // returns nullopt, for example when an agreed name is missing from the table, the current test
  // fails and an empty vector comes back.
  std::vector<ProofState> states(const std::vector<SubnetKey>& table,
                                 const std::vector<std::string>& agreed) const {
    auto s = proof_states(agreed, name_map(table), dialer, acceptor, dialer_nonce, acceptor_nonce);
    EXPECT_TRUE(s);
    return s.value_or(std::vector<ProofState>{});
  }
};

// Stores the function as a shared const pointer in MeshCallbacks. Passing std::nullopt to
// verify_proofs instead means no policy is asked.
std::optional<MeshCallbacks> with_policy(MeshCallbacks::SubnetPolicyFn fn) {
  MeshCallbacks cb;
  cb.subnet_policy = std::make_shared<const MeshCallbacks::SubnetPolicyFn>(std::move(fn));
  return cb;
}

// Each case lists the policy, whether the current-key proof checked, and whether the previous-key
// proof checked. With no policy or CurrentOrPrevious, a current proof admits and a previous-only
// proof gives PreviousKeyOnly. CurrentOnly rejects a previous-only proof, and Refuse rejects even
// a current proof.
TEST(SeedProofX, ClassifyProofFollowsThePolicyTable) {
  using P = SubnetPolicy;
  using O = ProofOutcome;
  struct Case {
    std::optional<P> policy;
    bool current;
    bool previous;
    O outcome;
  };
  const Case cases[] = {
      {std::nullopt, true, false, O::Admitted},
      {std::nullopt, true, true, O::Admitted},
      {std::nullopt, false, true, O::PreviousKeyOnly},
      {std::nullopt, false, false, O::Rejected},
      {P::CurrentOrPrevious, true, true, O::Admitted},
      {P::CurrentOrPrevious, false, true, O::PreviousKeyOnly},
      {P::CurrentOrPrevious, false, false, O::Rejected},
      {P::Refuse, true, true, O::Rejected},
      {P::Refuse, true, false, O::Rejected},
      {P::Refuse, false, true, O::Rejected},
      {P::CurrentOnly, true, false, O::Admitted},
      {P::CurrentOnly, true, true, O::Admitted},
      {P::CurrentOnly, false, true, O::Rejected},
      {P::CurrentOnly, false, false, O::Rejected},
  };
  for (const auto& c : cases) {
    // The trace prints an absent policy as -1 and a present one as its enum value.
    EXPECT_EQ(classify_proof(c.current, c.previous, c.policy), c.outcome)
        << "policy " << (c.policy ? static_cast<int>(*c.policy) : -1) << " current " << c.current
        << " previous " << c.previous;
  }
}

// The first list only chooses between nullopt and an empty Admission; the contents always come
// from the second list. So ({"beta"}, {}) gives {}, while ({}, {}) gives nullopt.
TEST(SeedProofX, AdmissionResultIsNoneOnlyWhenNothingWasProved) {
  const std::vector<std::string> none;
  const std::vector<std::string> beta = {"beta"};
  EXPECT_EQ(admission_result(none, {}), std::nullopt);
  EXPECT_EQ(admission_result(beta, {}), Admission{});
  EXPECT_EQ(admission_result(none, {"alpha"}), Admission{"alpha"});
  EXPECT_EQ(admission_result(beta, {"alpha"}), Admission{"alpha"});
}

// "beta" appears twice, at generations 1 and 7. name_map keeps the later row, so states[1] reports
// 7. The output follows the agreed list, not the table order.
TEST(SeedProofX, ProofStatesFollowTheAgreedListAndTheLaterKeyOfARepeatedName) {
  const Exchange ex;
  const std::vector<SubnetKey> table = {
      subnet_key("beta", 1, 1), subnet_key("alpha", 2, 5, {{3, 4}}), subnet_key("beta", 9, 7)};
  const auto states = ex.states(table, {"alpha", "beta"});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].name, "alpha");
  ASSERT_TRUE(states[0].previous);
  EXPECT_EQ(states[0].current.generation, 5u);
  EXPECT_EQ(states[0].previous->generation, 4u);
  // The previous mesh key is derived from the previous secret, the subnet name and the previous
  // generation, here fill 3 with generation 4.
  EXPECT_EQ(states[0].previous->mesh_key,
            qel::seedproof::derive_mesh_key(secret_of(3), "alpha", 4));
  EXPECT_EQ(states[1].current.generation, 7u);  // the later "beta" entry
  EXPECT_FALSE(states[1].previous);
  // The fields are the subnet name, the current generation, the dialer and acceptor keys, and the
  // dialer and acceptor nonces.
  const qel::seedproof::SeedProofContext expected{
      "beta", 7, ex.dialer, ex.acceptor, ex.dialer_nonce, ex.acceptor_nonce};
  EXPECT_EQ(states[1].current.context, expected);

  // "gamma" is agreed but absent from the table, so the whole call yields nullopt rather than a
  // shorter list.
  const std::vector<std::string> foreign = {"alpha", "gamma"};
  EXPECT_EQ(proof_states(foreign, name_map(table), ex.dialer, ex.acceptor, ex.dialer_nonce,
                         ex.acceptor_nonce),
            std::nullopt);
}

// A list holds the current entry first, then the previous one. "b" has current generation 3 and
// previous generation 2, giving generations [3, 2] with distinct tags. "a" has no previous key, so
// its list has one entry.
TEST(SeedProofX, ProofListHasOneEntryPerHeldKey) {
  const Exchange ex;
  const auto states =
      ex.states({subnet_key("a", 1, 3), subnet_key("b", 2, 3, {{1, 2}})}, {"a", "b"});
  const auto single = build_proof_list(states[0], Role::Dialer);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].generation, 3u);
  const auto pair = build_proof_list(states[1], Role::Dialer);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].generation, 3u);
  EXPECT_EQ(pair[1].generation, 2u);
  EXPECT_NE(pair[0].tag, pair[1].tag);
}

// The acceptor checks what a dialer holding `peer` sent. Own table: "beta" at generation 2 with
// generation 1 as its previous key.
TEST(SeedProofX, VerifyProofsAcrossKeyGenerations) {
  const Exchange ex;
  // The same key is used as our table and, in some cases, as the peer's table.
  const SubnetKey own = subnet_key("beta", 0x22, 2, {{0x11, 1}});
  struct Case {
    const char* name;
    SubnetKey peer;
    Role peer_made_as;
    std::optional<SubnetPolicy> policy;
    bool admitted;
    bool previous_only;
  };
  // In "peer one behind", the peer's current key (0x11, generation 1) matches only our previous
  // key, so the subnet is listed as previous-key-only rather than admitted, and CurrentOnly turns
  // that into a rejection. In "peer one ahead", the peer's previous key (0x22, 2) matches our
  // current key, so it is admitted. Tags made under the Acceptor label, or with a different secret
  // at the same generation, match neither key.
  const Case cases[] = {
      {"same generation", own, Role::Dialer, std::nullopt, true, false},
      {"peer without previous key", subnet_key("beta", 0x22, 2), Role::Dialer, std::nullopt, true,
       false},
      {"peer one behind", subnet_key("beta", 0x11, 1), Role::Dialer, std::nullopt, false, true},
      {"peer one behind, current only", subnet_key("beta", 0x11, 1), Role::Dialer,
       SubnetPolicy::CurrentOnly, false, false},
      {"peer one ahead", subnet_key("beta", 0x33, 3, {{0x22, 2}}), Role::Dialer, std::nullopt, true,
       false},
      {"refused despite current proof", own, Role::Dialer, SubnetPolicy::Refuse, false, false},
      {"tags made with the other role label", own, Role::Acceptor, std::nullopt, false, false},
      {"right generation, wrong secret", subnet_key("beta", 0x44, 2), Role::Dialer, std::nullopt,
       false, false},
  };
  for (const auto& c : cases) {
    // Both states come from one Exchange, so only the key tables differ between ours and theirs.
    const auto ours = ex.states({own}, {"beta"});
    const auto theirs = ex.states({c.peer}, {"beta"});
    // There is one proof list per agreed subnet, in agreed order; here there is one subnet.
    const std::vector<std::vector<qel::seedproof::ProofEntry>> lists = {
        build_proof_list(theirs[0], c.peer_made_as)};
    const auto cb = with_policy([&](std::string_view, std::string_view) { return c.policy; });
    // Role::Dialer is the label the peer's tags are expected to carry. "peer" is the text handed
    // to the policy, which ignores it here.
    const auto v = verify_proofs(ours, lists, Role::Dialer, "peer", cb);
    EXPECT_EQ(v.admission.contains("beta"), c.admitted) << c.name;
    EXPECT_EQ(v.previous_key_only,
              c.previous_only ? std::vector<std::string>{"beta"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(SeedProofX, VerifyProofsAsksThePolicyOncePerSubnetInOrder) {
  const Exchange ex;
  const std::vector<SubnetKey> table = {subnet_key("alpha", 1, 1), subnet_key("beta", 2, 1),
                                        subnet_key("gamma", 3, 1)};
  const std::vector<std::string> agreed = {"alpha", "beta", "gamma"};
  const auto ours = ex.states(table, agreed);
  // The peer proves alpha and gamma, sends garbage for beta and nothing at all after that.
  const std::vector<std::vector<qel::seedproof::ProofEntry>> lists = {
      build_proof_list(ours[0], Role::Acceptor),
      {qel::seedproof::ProofEntry{1, {}}},
  };
  std::vector<std::string> asked;
  // Each call records "subnet/peer" and returns no policy, so the proofs alone decide.
  const auto cb = with_policy([&](std::string_view subnet, std::string_view peer_hex) {
    asked.push_back(std::string(subnet) + "/" + std::string(peer_hex));
    return std::optional<SubnetPolicy>();
  });
  const auto v = verify_proofs(ours, lists, Role::Acceptor, "abcd", cb);
  EXPECT_EQ(asked, (std::vector<std::string>{"alpha/abcd", "beta/abcd", "gamma/abcd"}));
  EXPECT_EQ(v.admission, Admission{"alpha"});
  EXPECT_TRUE(v.previous_key_only.empty());

  // Without callbacks the policy is absent and the proofs decide alone.
  const auto plain = verify_proofs(ours, lists, Role::Acceptor, "abcd", std::nullopt);
  EXPECT_EQ(plain.admission, Admission{"alpha"});
}

TEST(SeedProofX, FreshNoncesDiffer) {
  // Two draws must differ; a source that returned a constant nonce would fail here.
  EXPECT_NE(new_nonce(), new_nonce());
}

TEST(SeedProofX, KeyRecordsCarryTheCurrentSecretNeverThePrevious) {
  const auto names = name_map(std::vector<SubnetKey>{subnet_key("beta", 0x22, 2, {{0x11, 1}}),
                                                     subnet_key("alpha", 0x05, 9)});
  const std::vector<std::string> prev = {"beta", "missing", "alpha"};
  // "missing" has no table entry and is skipped without error. Records follow the previous list's
  // order and take each subnet's current secret and generation, so beta yields 0x22 at generation
  // 2, not 0x11 at generation 1.
  const auto records = key_records_for(prev, names);
  EXPECT_EQ(records,
            (std::vector<KeyRecord>{{"beta", secret_of(0x22), 2}, {"alpha", secret_of(0x05), 9}}));
}

// Subnets are kept if they are admitted or in the previous list, here alpha and beta. gamma
// entries go from both members and tombstones, and the relative order of what stays is unchanged.
TEST(SeedProofX, OnlyWhatBelongsToProvenSubnetsIsHandedOn) {
  const Admission admission = {"alpha"};
  const std::vector<std::string> prev = {"beta"};
  RosterSnapshot snapshot{
      {RosterEntry{"k1", "alpha", "", "", std::nullopt, "1", 0},
       RosterEntry{"k2", "gamma", "", "", std::nullopt, "1", 0},
       RosterEntry{"k3", "beta", "", "", std::nullopt, "1", 0}},
      {Tombstone{"k4", "gamma", "1"}, Tombstone{"k5", "beta", "1"}},
  };
  retain_proven(snapshot, admission, prev);
  ASSERT_EQ(snapshot.members.size(), 2u);
  EXPECT_EQ(snapshot.members[0].pubkey_hex, "k1");
  EXPECT_EQ(snapshot.members[1].pubkey_hex, "k3");
  EXPECT_EQ(snapshot.tombstones, (std::vector<Tombstone>{{"k5", "beta", "1"}}));

  // Each record is a name, secret bytes and a generation.
  std::vector<KeyRecord> records = {{"gamma", {1}, 1}, {"beta", {2}, 2}, {"alpha", {3}, 3}};
  retain_proven(records, admission, prev);
  EXPECT_EQ(records, (std::vector<KeyRecord>{{"beta", {2}, 2}, {"alpha", {3}, 3}}));

  std::vector<KeyRecord> unproven = {{"beta", {2}, 2}};
  // With both lists empty, nothing survives.
  retain_proven(unproven, {}, {});
  EXPECT_TRUE(unproven.empty());
}

// ---- byte forms ----

struct Malformed {
  const char* name;
  Bytes bytes;
};

// `decode` refuses every case, a valid encoding with any stray byte after it, and every cut of
// that encoding.
template <class Decode>
void expect_refused(Decode decode, const Bytes& valid, std::span<const Malformed> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), std::nullopt) << c.name;
  }
  ASSERT_NE(decode(valid), std::nullopt);
  // A valid encoding with any extra byte appended must be refused, so a decoder cannot stop early
  // and ignore the rest.
  for (const std::uint8_t stray : {0x00, 0x01, 0xff}) {
    Bytes longer = valid;
    longer.push_back(stray);
    EXPECT_EQ(decode(longer), std::nullopt) << "stray byte " << int{stray};
  }
  // Every proper prefix, including the empty one, must be refused. ASSERT stops at the first
  // accepted cut.
  for (std::size_t len = 0; len < valid.size(); ++len) {
    ASSERT_EQ(decode(std::span(valid).first(len)), std::nullopt) << "cut to " << len;
  }
}

// The sample covers a member with an address object, one with no address, and one with a non-ASCII
// text, a JSON null address and the largest uint64 in its last field. It also includes a single
// tombstone.
RosterSnapshot sample_snapshot() {
  return RosterSnapshot{
      {RosterEntry{"aa", "tandrove", "desk", "m1",
                   nlohmann::ordered_json::parse(R"({"id":"aa","addrs":[{"Ip":"127.0.0.1:1"}]})"),
                   "1700000000", 3},
       RosterEntry{"bb", "tandrove", "", "", std::nullopt, "5", 0},
       RosterEntry{"cc", "tandrove", "lap\u00e9", "m3", nlohmann::ordered_json(), "6", UINT64_MAX}},
      {Tombstone{"dd", "tandrove", "1700000001"}},
  };
}

TEST(SeedProofX, RosterSnapshotLayoutAndRoundTrip) {
  const RosterEntry member{"aa", "s", "l", "m", std::nullopt, "9", 0x0102030405060708};
  const Tombstone tomb{"tt", "s", "7"};
  // Layout: a u32 member count; per member four length-prefixed texts, the address, one more text
  // and a u64; then a u32 tombstone count, with three texts per tombstone. An absent address is a
  // bare zero length.
  const Bytes expected =
      concat({u32(1), field("aa"), field("s"), field("l"), field("m"), u32(0), field("9"),
              u64(0x0102030405060708), u32(1), field("tt"), field("s"), field("7")});
  EXPECT_EQ(encode_roster_snapshot(std::vector{member}, std::vector{tomb}), expected);

  // An empty snapshot is just the two zero counts, 8 bytes.
  EXPECT_EQ(encode_roster_snapshot({}, {}), Bytes(8, 0));
  EXPECT_EQ(decode_roster_snapshot(Bytes(8, 0)), RosterSnapshot{});

  const RosterSnapshot sample = sample_snapshot();
  const auto decoded =
      decode_roster_snapshot(encode_roster_snapshot(sample.members, sample.tombstones));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sample);
  // Absent and JSON null are different on the wire and after decoding.
  EXPECT_FALSE(decoded->members[1].address.has_value());
  ASSERT_TRUE(decoded->members[2].address.has_value());
  EXPECT_TRUE(decoded->members[2].address->is_null());
}

TEST(SeedProofX, AddressFieldForms) {
  auto with_address = [](std::optional<nlohmann::ordered_json> address) {
    return encode_roster_snapshot(
        std::vector{RosterEntry{"k", "s", "", "", std::move(address), "0", 0}}, {});
  };
  // null travels as its four characters.
  EXPECT_EQ(with_address(nlohmann::ordered_json()),
            concat({u32(1), field("k"), field("s"), field(""), field(""), field("null"), field("0"),
                    u64(0), u32(0)}));
  // An address with no JSON form (a text that is not UTF-8) is sent as no address.
  const auto unwritable = with_address(nlohmann::ordered_json(std::string("\xff\xfe")));
  // The unwritable address is dropped on its own; the member and the snapshot still decode.
  const auto decoded = decode_roster_snapshot(unwritable);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->members[0].address.has_value());
}

TEST(SeedProofX, MalformedSnapshotsAreDroppedWhole) {
  // Builds one member whose address field carries the given raw text.
  auto member_with_address = [](std::string_view address_bytes) {
    return concat({u32(1), field("k"), field("s"), field(""), field(""), field(address_bytes),
                   field("0"), u64(0), u32(0)});
  };
  const Bytes valid =
      encode_roster_snapshot(sample_snapshot().members, sample_snapshot().tombstones);
  const Malformed cases[] = {
      {"empty", {}},
      {"address that is not JSON", member_with_address("{\"id\":")},
      {"address followed by more text", member_with_address("{} {}")},
      {"address nested too deeply",
       member_with_address(std::string(200, '[') + std::string(200, ']'))},
      {"label that is not UTF-8", concat({u32(1), field("k"), field("s"), field("\xc3\x28"),
                                          field(""), u32(0), field("0"), u64(0), u32(0)})},
      {"huge member count, no members", u32(0xffffffff)},
      {"huge tombstone count, no tombstones", concat({u32(0), u32(0xffffffff)})},
      {"field length past the end", concat({u32(1), u32(0xffffffff), Bytes(16, 'a')})},
      {"count says two, one present", concat({u32(0), u32(2), field("a"), field("b"), field("c")})},
  };
  expect_refused([](std::span<const std::uint8_t> b) { return decode_roster_snapshot(b); }, valid,
                 cases);
}

TEST(SeedProofX, RecordListLayoutRoundTripAndMalformedForms) {
  const std::vector<KeyRecord> records = {{"beta", {0x00, 0xff, 0x80}, 7},
                                          {"\u00e9t\u00e9", {}, 0}};
  const Bytes encoded = encode_record_list(records);
  // Layout: a u32 count, then per record the name as a length-prefixed text, a u32 secret length
  // with the raw secret bytes, and a u64 generation. An empty secret is just its zero length.
  EXPECT_EQ(encoded, concat({u32(2), field("beta"), u32(3), Bytes{0x00, 0xff, 0x80}, u64(7),
                             field("\u00e9t\u00e9"), u32(0), u64(0)}));
  EXPECT_EQ(decode_record_list(encoded), records);
  // An empty list is the bare zero count, 4 bytes.
  EXPECT_EQ(encode_record_list({}), Bytes(4, 0));
  EXPECT_EQ(decode_record_list(Bytes(4, 0)), std::vector<KeyRecord>{});

  const Malformed cases[] = {
      {"huge count, no records", u32(0x7fffffff)},
      {"name that is not UTF-8", concat({u32(1), field("\xed\xa0\x80"), u32(0), u64(0)})},
      {"secret length past the end", concat({u32(1), field("a"), u32(0xfffffffc), u64(0)})},
  };
  expect_refused([](std::span<const std::uint8_t> b) { return decode_record_list(b); }, encoded,
                 cases);
}

}  // namespace
