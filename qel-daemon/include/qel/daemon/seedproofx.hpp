#pragma once

// Mesh admission by seed proof on "qel-core/net/0": both sides offer the subnets they hold, agree
// on the common ones and prove per subnet that they hold its current (or previous) secret; then
// they swap roster snapshots and send a peer that proved only a previous key the current secret.
//
// This header is in three sections: the values of an admission, the pure steps (proof states,
// verification, the byte forms), and the exchanges over a stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel/net/mesh/seedproof.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/roster.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/stream.hpp"

namespace qel::seedproofx {

using Bytes = std::vector<std::uint8_t>;
using seedproof::Nonce;
using seedproof::ProofEntry;
using seedproof::SeedProofContext;
using seedproof::SeedProofRole;

// Largest seed-proof frame body a reader accepts.
inline constexpr std::size_t SEEDPROOF_MAX_FRAME = 0x10000;

// ---- Values of an admission ------------------------------------------------------------------

struct PreviousKey {
  Bytes secret;
  std::uint64_t generation = 0;
  bool operator==(const PreviousKey&) const = default;
};

// One entry of the admission hook's key table.
struct SubnetKey {
  std::string name;
  Bytes secret;  // the current secret
  std::optional<PreviousKey> previous;
  std::uint64_t generation = 0;  // of the current secret
  bool operator==(const SubnetKey&) const = default;
};

// Lookup by subnet name; where the key table repeats a name, the later entry wins.
using NameMap = std::unordered_map<std::string, SubnetKey>;
NameMap name_map(std::span<const SubnetKey> key_table);

// One provable key: what its tags bind and the mesh key they are made with.
struct ProofKey {
  SeedProofContext context;
  std::uint64_t generation = 0;
  seedproof::MeshKey mesh_key{};
};

// One subnet of the agreed list.
struct ProofState {
  std::string name;
  ProofKey current;
  std::optional<ProofKey> previous;
};

// A subnet's policy towards one peer; an absent policy counts as CurrentOrPrevious.
enum class SubnetPolicy { CurrentOrPrevious = 0, Refuse = 1, CurrentOnly = 2 };

enum class ProofOutcome { Admitted = 0, PreviousKeyOnly = 1, Rejected = 2 };

// The subnets for which the peer proved the current key.
using Admission = std::unordered_set<std::string>;

// What a roster snapshot carries.
struct RosterSnapshot {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const RosterSnapshot&) const = default;
};

// A subnet's current secret, sent to a peer that proved only the previous one.
struct KeyRecord {
  std::string name;
  Bytes secret;
  std::uint64_t generation = 0;
  bool operator==(const KeyRecord&) const = default;
};

// The four callables of mesh admission. Copies share the callables, which may be called from
// several connections and worker threads at once; making them safe for that is the provider's
// task. An unset callable behaves as one that returns nothing.
struct MeshCallbacks {
  // The members and tombstones to send, given the peer's Admission and the own endpoint address.
  using RosterSnapshotFn =
      std::function<RosterSnapshot(const Admission&, const nlohmann::ordered_json& own_address)>;
  // Takes what the peer sent, limited to the subnets it proved.
  using ApplyRosterFn = std::function<void(std::vector<roster::RosterEntry> members,
                                           std::vector<roster::Tombstone> tombstones)>;
  using SubnetPolicyFn = std::function<std::optional<SubnetPolicy>(std::string_view subnet,
                                                                   std::string_view peer_key_hex)>;
  // The views are valid only during the call.
  using ApplySubnetKeyFn = std::function<void(
      std::string_view name, std::span<const std::uint8_t> secret, std::uint64_t generation)>;

  std::shared_ptr<const RosterSnapshotFn> roster_snapshot;
  std::shared_ptr<const ApplyRosterFn> apply_roster;
  std::shared_ptr<const SubnetPolicyFn> subnet_policy;
  std::shared_ptr<const ApplySubnetKeyFn> apply_subnet_key;
};

// ---- Pure steps ------------------------------------------------------------------------------

// 32 bytes from the operating system's random source.
Nonce new_nonce();

// The mesh key and context of one secret of one subnet. Keys and nonces are placed by role, so
// both sides build the same context.
ProofKey proof_state(std::span<const std::uint8_t> secret, std::string_view name,
                     std::uint64_t generation, const identity::PublicKey& dialer_key,
                     const identity::PublicKey& acceptor_key, const Nonce& dialer_nonce,
                     const Nonce& acceptor_nonce);

// One state per agreed name, in order; none when a name is missing from the map.
std::optional<std::vector<ProofState>> proof_states(std::span<const std::string> agreed,
                                                    const NameMap& names,
                                                    const identity::PublicKey& dialer_key,
                                                    const identity::PublicKey& acceptor_key,
                                                    const Nonce& dialer_nonce,
                                                    const Nonce& acceptor_nonce);

// The own proofs of one subnet: the current key's entry, then the previous key's when there is one.
std::vector<ProofEntry> build_proof_list(const ProofState& state, SeedProofRole own_role);

struct Verification {
  std::vector<std::string> previous_key_only;  // in the order of the states
  Admission admission;
};

// Checks the peer's proofs, paired with the states by position (a missing list proves nothing).
// Asks subnet_policy once per subnet, in order, whatever the proofs showed.
Verification verify_proofs(std::span<const ProofState> states,
                           std::span<const std::vector<ProofEntry>> peer_lists,
                           SeedProofRole peer_role, std::string_view peer_key_hex,
                           const std::optional<MeshCallbacks>& callbacks);

ProofOutcome classify_proof(bool current_proved, bool previous_proved,
                            std::optional<SubnetPolicy> policy);

// None when the peer proved nothing at all; otherwise the Admission, which may be empty (a peer
// admitted only on previous keys).
std::optional<Admission> admission_result(std::span<const std::string> previous_key_only,
                                          Admission admission);

// The current secret and generation of each previous-key subnet found in the map, in list order.
std::vector<KeyRecord> key_records_for(std::span<const std::string> previous_key_only,
                                       const NameMap& names);

// Keeps only what belongs to subnets the peer proved (in the Admission or the previous-key list).
void retain_proven(RosterSnapshot& snapshot, const Admission& admission,
                   std::span<const std::string> previous_key_only);
void retain_proven(std::vector<KeyRecord>& records, const Admission& admission,
                   std::span<const std::string> previous_key_only);

// Byte forms of the roster snapshot and the key record list. Decoding refuses a truncated
// field, a text that is not UTF-8, a label or machine id over its bound (roster::MAX_LABEL_LEN,
// roster::MAX_MACHINE_ID_LEN), a non-empty address that is not one JSON value, and any bytes left
// over. Encoding sends a label or machine id over its bound as an empty text.
Bytes encode_roster_snapshot(std::span<const roster::RosterEntry> members,
                             std::span<const roster::Tombstone> tombstones);
std::optional<RosterSnapshot> decode_roster_snapshot(std::span<const std::uint8_t> bytes);
Bytes encode_record_list(std::span<const KeyRecord> records);
std::optional<std::vector<KeyRecord>> decode_record_list(std::span<const std::uint8_t> bytes);

// ---- Exchanges over a stream ------------------------------------------------------------------
// Below admit, none of these has a time limit of its own: a read waits for data, the end of the
// stream or the loss of the connection. Failure is reported only as an absent result.

// The default limit of one whole admission: the transport's idle timeout. A peer's transport
// answers every keep-alive, so a peer that only stays silent is never dropped by that timeout;
// the admission gives it no longer than the transport would give a dead one.
runtime::Duration admission_time_limit();

// Admits a mesh connection: takes the peer's key from the connection, opens (as dialer) or
// accepts (as acceptor) one bidirectional stream and runs dial or accept on it, all within
// `time_limit`. None when the peer's id is not a valid key, the stream cannot be had, the peer
// proved no subnet, or the limit passed first (the exchange is then abandoned where it stands).
asio::awaitable<std::optional<Admission>> admit(
    transport::Connection& connection, identity::PublicKey local_key, SeedProofRole role,
    std::vector<SubnetKey> key_table, std::optional<MeshCallbacks> callbacks,
    nlohmann::ordered_json own_address, runtime::Duration time_limit = admission_time_limit());

// The dialer's half on an opened stream: offers every name of the key table (in table order,
// repeats included), proves the agreed subnets, checks the acceptor's proofs, then swaps roster
// snapshots and key records. `names` is the name map of `key_table`.
asio::awaitable<std::optional<Admission>> dial(
    transport::SendStream& send, transport::RecvStream& recv, const identity::PublicKey& dialer_key,
    const identity::PublicKey& acceptor_key, std::span<const SubnetKey> key_table,
    const NameMap& names, const std::optional<MeshCallbacks>& callbacks,
    const nlohmann::ordered_json& own_address);

// The acceptor's half on an accepted stream: answers the dialer's offer with the sorted common
// names, reads all of the dialer's proofs before sending its own, then swaps roster snapshots
// and key records.
asio::awaitable<std::optional<Admission>> accept(
    transport::SendStream& send, transport::RecvStream& recv, const identity::PublicKey& dialer_key,
    const identity::PublicKey& acceptor_key, const NameMap& names,
    const std::optional<MeshCallbacks>& callbacks, const nlohmann::ordered_json& own_address);

// One seed-proof frame: a 4-byte big-endian length, then the body. None for a length of 0 or
// above `limit` (the body is then left unread), a stream failure or the end of the stream.
asio::awaitable<std::optional<Bytes>> read_lp_frame(transport::RecvStream& recv,
                                                    std::size_t limit = SEEDPROOF_MAX_FRAME);
// True only when both the length and the whole body were written. A body whose length does not
// fit the 4-byte prefix is not written at all.
asio::awaitable<bool> write_lp_frame(transport::SendStream& send,
                                     std::span<const std::uint8_t> body);

// The two exchanges after the proofs, one frame each way in the same order: the dialer sends and
// then reads (and reads nothing when its own frame did not go out), the acceptor reads and hands
// on first, then sends. `proven` is what the proofs showed of the peer: what the peer sends is kept
// only for subnets in its Admission or its previous-key list, and a frame that is missing or does
// not decode is dropped whole. Without callbacks nothing is sent or read.
//
// Roster snapshots: each side sends the members and tombstones its roster_snapshot gives for the
// peer, so the acceptor's already reflects what the dialer sent.
asio::awaitable<void> swap_roster(transport::SendStream& send, transport::RecvStream& recv,
                                  SeedProofRole own_role,
                                  const std::optional<MeshCallbacks>& callbacks,
                                  const nlohmann::ordered_json& own_address,
                                  const Verification& proven);
// Key records: each side sends the current secret (from `names`) of every subnet on which the
// peer proved only the previous key.
asio::awaitable<void> swap_records(transport::SendStream& send, transport::RecvStream& recv,
                                   SeedProofRole own_role,
                                   const std::optional<MeshCallbacks>& callbacks,
                                   const NameMap& names, const Verification& proven);

}  // namespace qel::seedproofx
