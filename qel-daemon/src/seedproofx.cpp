/*
 * Computes and checks the per-subnet seed proofs of mesh admission and encodes the roster and
 * key-record frames that follow them. proof_states turns the agreed subnet names into ProofStates
 * (the current key, plus the previous one when held), build_proof_list makes this side's tags, and
 * verify_proofs checks the peer's lists, sorting each subnet into admission, previous_key_only or
 * neither. Those two results then drive admission_result, key_records_for and retain_proven. The
 * codecs use u32 counts and length-prefixed fields, and a decoder rejects the whole frame on any
 * bad field or trailing byte.
 */
#include "qel/daemon/seedproofx.hpp"

#include "qel/proto/bytes.hpp"

#include <algorithm>
#include <utility>

#include "qel/platform/text.hpp"
#include "qel/store/jsonio.hpp"

namespace qel::seedproofx {
namespace {

// True when some entry of the key's generation verifies; entries of other generations are skipped,
// and an empty list proves nothing.
bool proves(const ProofKey& key, std::span<const ProofEntry> entries, SeedProofRole peer_role) {
  return std::any_of(entries.begin(), entries.end(), [&](const ProofEntry& entry) {
    return entry.generation == key.generation &&
           seedproof::verify_seed_proof(key.context, key.mesh_key, peer_role, entry.tag);
  });
}

// A subnet counts as proven when admitted outright or proven with its previous key only; the
// second list is searched linearly.
bool is_proven(std::string_view subnet, const Admission& admission,
               std::span<const std::string> previous_key_only) {
  return admission.contains(std::string(subnet)) ||
         std::find(previous_key_only.begin(), previous_key_only.end(), subnet) !=
             previous_key_only.end();
}

using bytes::Cursor;
using bytes::put_bytes;
using bytes::put_u32;
using bytes::put_u64;

// The decoders report every failure as none: the cursor's short read tells them no more.
// A length-prefixed field, copied out of the borrowed bytes.
std::optional<Bytes> read_bytes(Cursor& cursor) {
  const auto body = cursor.read_field();
  if (!body) {
    return std::nullopt;
  }
  return Bytes(body->begin(), body->end());
}

// A length-prefixed field that must be UTF-8.
std::optional<std::string> read_string(Cursor& cursor) {
  // A field that is whole but not UTF-8 leaves the cursor where it was, as a short one does.
  Cursor probe = cursor;
  const auto body = probe.read_field();
  if (!body) {
    return std::nullopt;
  }
  std::string text(body->begin(), body->end());
  if (!platform::is_valid_utf8(text)) {
    return std::nullopt;
  }
  cursor = probe;
  return text;
}

// The address as compact JSON; empty for no address or one that has no JSON form (a text that
// is not UTF-8), which the peer reads as no address.
std::string address_text(const std::optional<nlohmann::ordered_json>& address) {
  if (!address) {
    return {};
  }
  auto text = jsonio::to_compact(*address);
  return text ? std::move(*text) : std::string();
}

// The text, or an empty one when it is longer than `max`.
std::string_view within(std::string_view text, std::size_t max) {
  // Returns a view into `text`, so it lives only as long as the caller's string. With max 4,
  // "abcd" goes through and "abcde" becomes empty.
  return text.size() <= max ? text : std::string_view();
}

}  // namespace

// insert_or_assign lets a later entry with the same name replace an earlier one, so the last key
// in the table wins.
NameMap name_map(std::span<const SubnetKey> key_table) {
  NameMap names;
  for (const auto& key : key_table) {
    names.insert_or_assign(key.name, key);
  }
  return names;
}

// The nonce is taken from the secret bytes of a freshly generated identity.
Nonce new_nonce() {
  return identity::Identity::generate().secret_bytes();
}

// The context binds the subnet name, generation, both public keys and both nonces; the mesh key
// comes from the secret, name and generation. The generation is also kept outside the context so
// `proves` can match entries to it.
ProofKey proof_state(std::span<const std::uint8_t> secret, std::string_view name,
                     std::uint64_t generation, const identity::PublicKey& dialer_key,
                     const identity::PublicKey& acceptor_key, const Nonce& dialer_nonce,
                     const Nonce& acceptor_nonce) {
  return ProofKey{
      SeedProofContext{std::string(name), generation, dialer_key, acceptor_key, dialer_nonce,
                       acceptor_nonce},
      generation,
      seedproof::derive_mesh_key(secret, name, generation),
  };
}

// States come out in the order of `agreed`, which the peer's proof lists must follow, since
// verify_proofs pairs them by index. A single name missing from the map fails the whole call
// rather than being skipped.
std::optional<std::vector<ProofState>> proof_states(std::span<const std::string> agreed,
                                                    const NameMap& names,
                                                    const identity::PublicKey& dialer_key,
                                                    const identity::PublicKey& acceptor_key,
                                                    const Nonce& dialer_nonce,
                                                    const Nonce& acceptor_nonce) {
  std::vector<ProofState> states;
  for (const auto& name : agreed) {
    const auto it = names.find(name);
    if (it == names.end()) {
      return std::nullopt;
    }
    const SubnetKey& key = it->second;
    ProofState state{name,
                     proof_state(key.secret, name, key.generation, dialer_key, acceptor_key,
                                 dialer_nonce, acceptor_nonce),
                     std::nullopt};
    if (key.previous) {
      state.previous = proof_state(key.previous->secret, name, key.previous->generation, dialer_key,
                                   acceptor_key, dialer_nonce, acceptor_nonce);
    }
    states.push_back(std::move(state));
  }
  return states;
}

// The current-generation entry comes first, then the previous one when present; tags are made
// under this side's own role, which the peer verifies as its peer_role.
std::vector<ProofEntry> build_proof_list(const ProofState& state, SeedProofRole own_role) {
  std::vector<ProofEntry> entries;
  entries.push_back(ProofEntry{
      state.current.generation,
      seedproof::seed_proof_tag(state.current.context, state.current.mesh_key, own_role)});
  if (state.previous) {
    entries.push_back(ProofEntry{
        state.previous->generation,
        seedproof::seed_proof_tag(state.previous->context, state.previous->mesh_key, own_role)});
  }
  return entries;
}

// peer_lists[i] answers states[i]; a state with no list is checked against an empty one, so it
// proves nothing.
Verification verify_proofs(std::span<const ProofState> states,
                           std::span<const std::vector<ProofEntry>> peer_lists,
                           SeedProofRole peer_role, std::string_view peer_key_hex,
                           const std::optional<MeshCallbacks>& callbacks) {
  Verification result;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const ProofState& state = states[i];
    const std::span<const ProofEntry> entries = i < peer_lists.size()
                                                    ? std::span<const ProofEntry>(peer_lists[i])
                                                    : std::span<const ProofEntry>();
    const bool current = proves(state.current, entries, peer_role);
    const bool previous = state.previous && proves(*state.previous, entries, peer_role);
    std::optional<SubnetPolicy> policy;
    // The policy callback is asked only when callbacks exist, the optional holds a function and
    // that function is non-empty; otherwise classify_proof falls back to CurrentOrPrevious.
    if (callbacks && callbacks->subnet_policy && *callbacks->subnet_policy) {
      policy = (*callbacks->subnet_policy)(state.name, peer_key_hex);
    }
    switch (classify_proof(current, previous, policy)) {
      case ProofOutcome::Admitted:
        result.admission.insert(state.name);
        break;
      case ProofOutcome::PreviousKeyOnly:
        result.previous_key_only.push_back(state.name);
        break;
      case ProofOutcome::Rejected:
        break;
    }
  }
  return result;
}

// Refuse rejects even a full proof, and CurrentOnly ignores the previous key. Under the default,
// current=false and previous=true gives PreviousKeyOnly, and both false gives Rejected.
ProofOutcome classify_proof(bool current_proved, bool previous_proved,
                            std::optional<SubnetPolicy> policy) {
  switch (policy.value_or(SubnetPolicy::CurrentOrPrevious)) {
    case SubnetPolicy::Refuse:
      return ProofOutcome::Rejected;
    case SubnetPolicy::CurrentOnly:
      return current_proved ? ProofOutcome::Admitted : ProofOutcome::Rejected;
    case SubnetPolicy::CurrentOrPrevious:
      break;
  }
  if (current_proved) {
    return ProofOutcome::Admitted;
  }
  return previous_proved ? ProofOutcome::PreviousKeyOnly : ProofOutcome::Rejected;
}

// None only when no subnet passed in any way. With nothing admitted but one subnet
// previous-key-only, an empty admission is returned, not none.
std::optional<Admission> admission_result(std::span<const std::string> previous_key_only,
                                          Admission admission) {
  if (admission.empty() && previous_key_only.empty()) {
    return std::nullopt;
  }
  return admission;
}

// Each previous-key-only name gets the current secret and generation from the map; names the map
// lacks are skipped.
std::vector<KeyRecord> key_records_for(std::span<const std::string> previous_key_only,
                                       const NameMap& names) {
  std::vector<KeyRecord> records;
  for (const auto& name : previous_key_only) {
    if (const auto it = names.find(name); it != names.end()) {
      records.push_back(KeyRecord{name, it->second.secret, it->second.generation});
    }
  }
  return records;
}

// Members and tombstones both go when their subnet is neither admitted nor previous-key-only.
void retain_proven(RosterSnapshot& snapshot, const Admission& admission,
                   std::span<const std::string> previous_key_only) {
  std::erase_if(snapshot.members, [&](const roster::RosterEntry& e) {
    return !is_proven(e.subnet, admission, previous_key_only);
  });
  std::erase_if(snapshot.tombstones, [&](const roster::Tombstone& t) {
    return !is_proven(t.subnet, admission, previous_key_only);
  });
}

void retain_proven(std::vector<KeyRecord>& records, const Admission& admission,
                   std::span<const std::string> previous_key_only) {
  std::erase_if(records, [&](const KeyRecord& r) {
    return !is_proven(r.name, admission, previous_key_only);
  });
}

// Layout: a u32 member count, then per member pubkey, subnet, label, machine id, address,
// last_seen and a u64 lease epoch; then a u32 tombstone count, then pubkey, subnet and stamp each.
Bytes encode_roster_snapshot(std::span<const roster::RosterEntry> members,
                             std::span<const roster::Tombstone> tombstones) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_bytes(out, m.pubkey_hex);
    put_bytes(out, m.subnet);
    // A text over its bound (kept from a roster written before the bound) goes as an empty one,
    // rather than have the peer refuse the whole snapshot for it.
    put_bytes(out, within(m.label, roster::MAX_LABEL_LEN));
    put_bytes(out, within(m.machine_id, roster::MAX_MACHINE_ID_LEN));
    put_bytes(out, address_text(m.address));
    put_bytes(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_bytes(out, t.pubkey_hex);
    put_bytes(out, t.subnet);
    put_bytes(out, t.stamp);
  }
  return out;
}

// Any failure, at any member or tombstone, drops the whole snapshot; no partial roster is
// returned.
std::optional<RosterSnapshot> decode_roster_snapshot(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  RosterSnapshot snapshot;
  const auto member_count = cursor.read_u32();
  if (!member_count) {
    return std::nullopt;
  }
  // The lists grow as entries arrive: a count from the wire reserves nothing.
  for (std::uint32_t i = 0; i < *member_count; ++i) {
    roster::RosterEntry entry;
    auto pubkey_hex = read_string(cursor);
    // Each read runs only if the one before succeeded, so the first failure leaves the rest none
    // without touching the cursor.
    auto subnet = pubkey_hex ? read_string(cursor) : std::nullopt;
    auto label = subnet ? read_string(cursor) : std::nullopt;
    auto machine_id = label ? read_string(cursor) : std::nullopt;
    auto address = machine_id ? read_bytes(cursor) : std::nullopt;
    if (!address) {
      return std::nullopt;
    }
    // The entry goes into our roster and on into every Seed frame of its subnet.
    if (label->size() > roster::MAX_LABEL_LEN || machine_id->size() > roster::MAX_MACHINE_ID_LEN) {
      return std::nullopt;
    }
    if (!address->empty()) {
      auto value = jsonio::parse_value(
          std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
      if (!value) {
        return std::nullopt;
      }
      entry.address = std::move(*value);
    }
    auto last_seen = read_string(cursor);
    if (!last_seen) {
      return std::nullopt;
    }
    const auto lease_epoch = cursor.read_u64();
    if (!lease_epoch) {
      return std::nullopt;
    }
    entry.pubkey_hex = std::move(*pubkey_hex);
    entry.subnet = std::move(*subnet);
    entry.label = std::move(*label);
    entry.machine_id = std::move(*machine_id);
    entry.last_seen = std::move(*last_seen);
    entry.lease_epoch = *lease_epoch;
    snapshot.members.push_back(std::move(entry));
  }
  const auto tombstone_count = cursor.read_u32();
  if (!tombstone_count) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < *tombstone_count; ++i) {
    auto pubkey_hex = read_string(cursor);
    auto subnet = pubkey_hex ? read_string(cursor) : std::nullopt;
    auto stamp = subnet ? read_string(cursor) : std::nullopt;
    if (!stamp) {
      return std::nullopt;
    }
    snapshot.tombstones.push_back(
        roster::Tombstone{std::move(*pubkey_hex), std::move(*subnet), std::move(*stamp)});
  }
  // Bytes left after the last tombstone make the whole frame invalid.
  if (!cursor.at_end()) {
    return std::nullopt;
  }
  return snapshot;
}

// Layout: a u32 count, then per record the name, the secret as a length-prefixed field and a u64
// generation.
Bytes encode_record_list(std::span<const KeyRecord> records) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& r : records) {
    put_bytes(out, r.name);
    put_bytes(out, r.secret);
    put_u64(out, r.generation);
  }
  return out;
}

// Names must be UTF-8, while secrets may be any bytes; a short field, a bad name or a trailing
// byte rejects the whole list.
std::optional<std::vector<KeyRecord>> decode_record_list(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  const auto count = cursor.read_u32();
  if (!count) {
    return std::nullopt;
  }
  std::vector<KeyRecord> records;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = read_string(cursor);
    auto secret = name ? read_bytes(cursor) : std::nullopt;
    if (!secret) {
      return std::nullopt;
    }
    const auto generation = cursor.read_u64();
    if (!generation) {
      return std::nullopt;
    }
    records.push_back(KeyRecord{std::move(*name), std::move(*secret), *generation});
  }
  if (!cursor.at_end()) {
    return std::nullopt;
  }
  return records;
}

}  // namespace qel::seedproofx
