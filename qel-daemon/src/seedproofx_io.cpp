// The stream half of mesh admission: the offer and proof frames of both roles, then the roster
// snapshot and key record exchanges that follow them on the same stream.

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "qel/daemon/seedproofx.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/proto/bytes.hpp"

namespace qel::seedproofx {
namespace {

using seedproof::SeedProofMsg;

asio::awaitable<bool> write_msg(transport::SendStream& send, const SeedProofMsg& msg) {
  const Bytes body = msg.encode();
  co_return co_await write_lp_frame(send, body);
}

// The next frame as a message of kind T; none for a missing frame, one that does not decode or
// one of another kind.
template <class T>
asio::awaitable<std::optional<T>> read_msg(transport::RecvStream& recv) {
  const auto frame = co_await read_lp_frame(recv);
  if (!frame) {
    co_return std::nullopt;
  }
  auto msg = SeedProofMsg::decode(*frame);
  if (!msg) {
    co_return std::nullopt;
  }
  if (auto* body = std::get_if<T>(&msg->body)) {
    co_return std::move(*body);
  }
  co_return std::nullopt;
}

asio::awaitable<bool> write_proofs(transport::SendStream& send, std::span<const ProofState> states,
                                   SeedProofRole own_role) {
  for (const auto& state : states) {
    const SeedProofMsg msg{SeedProofMsg::Proofs{build_proof_list(state, own_role)}};
    if (!co_await write_msg(send, msg)) {
      co_return false;
    }
  }
  co_return true;
}

// One Proofs per state, in order; none as soon as one is missing.
asio::awaitable<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(
    transport::RecvStream& recv, std::size_t count) {
  std::vector<std::vector<ProofEntry>> lists;
  for (std::size_t i = 0; i < count; ++i) {
    auto proofs = co_await read_msg<SeedProofMsg::Proofs>(recv);
    if (!proofs) {
      co_return std::nullopt;
    }
    lists.push_back(std::move(proofs->entries));
  }
  co_return lists;
}

// Of the offered names, those this side holds, byte-wise sorted and without repeats.
std::vector<std::string> agree(std::vector<std::string> offered, const NameMap& names) {
  std::erase_if(offered, [&](const std::string& name) { return !names.contains(name); });
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is UTF-8 byte order.
  std::stable_sort(offered.begin(), offered.end());
  offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
  return offered;
}

void finish(transport::SendStream& send) {
  // The peer notices a failed finish as a lost stream; there is nothing to tell it beyond that.
  (void)send.finish();
}

RosterSnapshot own_snapshot(const MeshCallbacks& callbacks, const Admission& admission,
                            const nlohmann::ordered_json& own_address) {
  if (callbacks.roster_snapshot && *callbacks.roster_snapshot) {
    return (*callbacks.roster_snapshot)(admission, own_address);
  }
  return {};
}

void hand_on(const MeshCallbacks& callbacks, RosterSnapshot snapshot) {
  if (callbacks.apply_roster && *callbacks.apply_roster) {
    (*callbacks.apply_roster)(std::move(snapshot.members), std::move(snapshot.tombstones));
  }
}

void hand_on(const MeshCallbacks& callbacks, const std::vector<KeyRecord>& records) {
  if (!callbacks.apply_subnet_key || !*callbacks.apply_subnet_key) {
    return;
  }
  for (const auto& record : records) {
    (*callbacks.apply_subnet_key)(record.name, record.secret, record.generation);
  }
}

// The peer's next frame as `decode` reads it, cut down to the subnets the peer proved and handed
// on; a frame that is missing or does not decode is dropped whole.
template <auto decode>
asio::awaitable<void> take_proven(transport::RecvStream& recv, const MeshCallbacks& callbacks,
                                  const Verification& proven) {
  const auto frame = co_await read_lp_frame(recv);
  if (!frame) {
    co_return;
  }
  auto value = decode(*frame);
  if (!value) {
    co_return;
  }
  retain_proven(*value, proven.admission, proven.previous_key_only);
  hand_on(callbacks, std::move(*value));
}

// One frame each way, in the order of the roles. `own_frame` makes the body to send and is called
// only when it is about to go out.
template <auto decode, class OwnFrame>
asio::awaitable<void> swap_frames(transport::SendStream& send, transport::RecvStream& recv,
                                  SeedProofRole own_role, const MeshCallbacks& callbacks,
                                  const Verification& proven, const OwnFrame& own_frame) {
  if (own_role == SeedProofRole::Dialer) {
    // Write, then read; a frame that did not go out ends the exchange, so the peer's answer (if
    // any) stays unread.
    const Bytes body = own_frame();
    if (!co_await write_lp_frame(send, body)) {
      co_return;
    }
    co_await take_proven<decode>(recv, callbacks, proven);
  } else {
    // Read, then write: the dialer's frame is handed on before ours is made, so ours already
    // reflects it.
    co_await take_proven<decode>(recv, callbacks, proven);
    const Bytes body = own_frame();
    (void)co_await write_lp_frame(send, body);
  }
}

// The whole admission, from the peer's key to the result.
asio::awaitable<std::optional<Admission>> run_admission(transport::Connection& connection,
                                                        identity::PublicKey local_key,
                                                        SeedProofRole role,
                                                        std::vector<SubnetKey> key_table,
                                                        std::optional<MeshCallbacks> callbacks,
                                                        nlohmann::ordered_json own_address) {
  const auto peer_key = identity::PublicKey::from_bytes(connection.remote_id());
  if (!peer_key) {
    co_return std::nullopt;
  }
  const bool dialing = role == SeedProofRole::Dialer;
  const identity::PublicKey& dialer_key = dialing ? local_key : *peer_key;
  const identity::PublicKey& acceptor_key = dialing ? *peer_key : local_key;
  const NameMap names = name_map(key_table);

  // No temporaries inside a co_await expression here or below: g++ 12 can destroy them twice.
  std::expected<std::pair<transport::SendStream, transport::RecvStream>, transport::Error> stream;
  if (dialing) {
    stream = co_await connection.open_bi();
  } else {
    stream = co_await connection.accept_bi();
  }
  if (!stream) {
    co_return std::nullopt;
  }
  auto& [send, recv] = *stream;
  if (dialing) {
    co_return co_await dial(send, recv, dialer_key, acceptor_key, key_table, names, callbacks,
                            own_address);
  }
  co_return co_await accept(send, recv, dialer_key, acceptor_key, names, callbacks, own_address);
}

}  // namespace

runtime::Duration admission_time_limit() {
  return endpoint::transport_config()->max_idle_timeout;
}

asio::awaitable<std::optional<Admission>> admit(transport::Connection& connection,
                                                identity::PublicKey local_key, SeedProofRole role,
                                                std::vector<SubnetKey> key_table,
                                                std::optional<MeshCallbacks> callbacks,
                                                nlohmann::ordered_json own_address,
                                                runtime::Duration time_limit) {
  auto exchange = run_admission(connection, local_key, role, std::move(key_table),
                                std::move(callbacks), std::move(own_address));
  auto finished = co_await runtime::with_timeout(time_limit, std::move(exchange));
  if (!finished) {
    co_return std::nullopt;
  }
  co_return std::move(*finished);
}

asio::awaitable<std::optional<Admission>> dial(
    transport::SendStream& send, transport::RecvStream& recv, const identity::PublicKey& dialer_key,
    const identity::PublicKey& acceptor_key, std::span<const SubnetKey> key_table,
    const NameMap& names, const std::optional<MeshCallbacks>& callbacks,
    const nlohmann::ordered_json& own_address) {
  const Nonce dialer_nonce = new_nonce();
  SeedProofMsg::Offer offer{dialer_nonce, {}};
  offer.subnets.reserve(key_table.size());
  for (const auto& key : key_table) {
    offer.subnets.push_back(key.name);
  }
  const SeedProofMsg opening{std::move(offer)};
  if (!co_await write_msg(send, opening)) {
    co_return std::nullopt;
  }

  auto answer = co_await read_msg<SeedProofMsg::Offer>(recv);
  if (!answer) {
    co_return std::nullopt;
  }
  const std::vector<std::string>& agreed = answer->subnets;
  const bool foreign = std::any_of(agreed.begin(), agreed.end(),
                                   [&](const std::string& name) { return !names.contains(name); });
  if (agreed.empty() || foreign) {
    finish(send);
    co_return std::nullopt;
  }

  const auto states =
      proof_states(agreed, names, dialer_key, acceptor_key, dialer_nonce, answer->nonce);
  if (!states) {
    finish(send);
    co_return std::nullopt;
  }
  if (!co_await write_proofs(send, *states, SeedProofRole::Dialer)) {
    co_return std::nullopt;
  }
  const auto peer_lists = co_await read_proofs(recv, states->size());
  if (!peer_lists) {
    co_return std::nullopt;
  }
  auto verdict = verify_proofs(*states, *peer_lists, SeedProofRole::Acceptor,
                               identity::public_key_hex(acceptor_key), callbacks);

  co_await swap_roster(send, recv, SeedProofRole::Dialer, callbacks, own_address, verdict);
  co_await swap_records(send, recv, SeedProofRole::Dialer, callbacks, names, verdict);
  finish(send);
  co_return admission_result(verdict.previous_key_only, std::move(verdict.admission));
}

asio::awaitable<std::optional<Admission>> accept(
    transport::SendStream& send, transport::RecvStream& recv, const identity::PublicKey& dialer_key,
    const identity::PublicKey& acceptor_key, const NameMap& names,
    const std::optional<MeshCallbacks>& callbacks, const nlohmann::ordered_json& own_address) {
  auto offer = co_await read_msg<SeedProofMsg::Offer>(recv);
  if (!offer) {
    co_return std::nullopt;
  }
  const Nonce dialer_nonce = offer->nonce;
  const std::vector<std::string> agreed = agree(std::move(offer->subnets), names);

  const Nonce acceptor_nonce = new_nonce();
  // Sent even when empty, so the dialer learns that nothing is in common.
  const SeedProofMsg answer{SeedProofMsg::Offer{acceptor_nonce, agreed}};
  if (!co_await write_msg(send, answer)) {
    co_return std::nullopt;
  }
  if (agreed.empty()) {
    finish(send);
    co_return std::nullopt;
  }

  const auto states =
      proof_states(agreed, names, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
  if (!states) {
    finish(send);
    co_return std::nullopt;
  }
  // Every dialer proof is in before any of ours goes out.
  const auto peer_lists = co_await read_proofs(recv, states->size());
  if (!peer_lists) {
    co_return std::nullopt;
  }
  if (!co_await write_proofs(send, *states, SeedProofRole::Acceptor)) {
    co_return std::nullopt;
  }
  auto verdict = verify_proofs(*states, *peer_lists, SeedProofRole::Dialer,
                               identity::public_key_hex(dialer_key), callbacks);

  co_await swap_roster(send, recv, SeedProofRole::Acceptor, callbacks, own_address, verdict);
  co_await swap_records(send, recv, SeedProofRole::Acceptor, callbacks, names, verdict);
  finish(send);
  co_return admission_result(verdict.previous_key_only, std::move(verdict.admission));
}

asio::awaitable<std::optional<Bytes>> read_lp_frame(transport::RecvStream& recv,
                                                    std::size_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  if (!co_await recv.read_exact(prefix)) {
    co_return std::nullopt;
  }
  const std::size_t length = *bytes::Cursor(prefix).read_u32();  // four bytes are there
  if (length == 0 || length > limit) {
    co_return std::nullopt;
  }
  // The buffer grows with the bytes that actually arrive: a peer that announces a large frame
  // and then sends nothing costs no memory.
  Bytes body;
  while (body.size() < length) {
    auto chunk = co_await recv.read_chunk(length - body.size());
    if (!chunk || !*chunk) {
      co_return std::nullopt;
    }
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return body;
}

asio::awaitable<bool> write_lp_frame(transport::SendStream& send,
                                     std::span<const std::uint8_t> body) {
  // A longer body would go out under a wrapped length and desynchronise the stream.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return false;
  }
  Bytes prefix;
  bytes::put_u32(prefix, static_cast<std::uint32_t>(body.size()));
  if (!co_await send.write_all(prefix)) {
    co_return false;
  }
  co_return static_cast<bool>(co_await send.write_all(body));
}

asio::awaitable<void> swap_roster(transport::SendStream& send, transport::RecvStream& recv,
                                  SeedProofRole own_role,
                                  const std::optional<MeshCallbacks>& callbacks,
                                  const nlohmann::ordered_json& own_address,
                                  const Verification& proven) {
  if (!callbacks) {
    co_return;
  }
  const auto own_frame = [&] {
    const RosterSnapshot mine = own_snapshot(*callbacks, proven.admission, own_address);
    return encode_roster_snapshot(mine.members, mine.tombstones);
  };
  co_await swap_frames<decode_roster_snapshot>(send, recv, own_role, *callbacks, proven, own_frame);
}

asio::awaitable<void> swap_records(transport::SendStream& send, transport::RecvStream& recv,
                                   SeedProofRole own_role,
                                   const std::optional<MeshCallbacks>& callbacks,
                                   const NameMap& names, const Verification& proven) {
  if (!callbacks) {
    co_return;
  }
  const auto own_frame = [&] {
    const auto records = key_records_for(proven.previous_key_only, names);
    return encode_record_list(records);
  };
  co_await swap_frames<decode_record_list>(send, recv, own_role, *callbacks, proven, own_frame);
}

}  // namespace qel::seedproofx
