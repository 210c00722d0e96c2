// The seed holder's side of a pairing, and the helpers both pairing roles share.

#include <chrono>
#include <string>
#include <utility>

#include "qel/daemon/machineid.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/daemon/registryhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/platform/notice.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"

// g++ 12 misreads asio's coroutine frame allocator (its sized operator delete pairs with the
// frame's own operator new) and warns on every inlined nested awaitable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {

namespace {

// The peer closed the connection itself, with no error: an application close, or the transport's
// NO_ERROR close that a released connection sends.
bool closed_without_error(const transport::Connection& connection) {
  const auto why = connection.close_reason();
  return why && (why->kind == transport::CloseReason::Kind::ApplicationClosed ||
                 (why->kind == transport::CloseReason::Kind::TransportError && why->code == 0));
}

std::string whole_seconds(runtime::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void record_peer_addr(std::string_view peer_key_hex, const std::optional<jsonio::Json>& address) {
  if (!address) {
    return;
  }
  auto recorded =
      peeraddrs::PeerAddrStore::record(peeraddrs::peer_addrs_path(), peer_key_hex, *address);
  if (!recorded) {
    platform::write_notice("PEER_ADDR_SEED_FAIL:" + std::string(peer_key_hex) + ": " +
                           platform::notice_text(recorded.error().display()) + "\n");
  }
}

roster::MergeOutcome merge_joiner(roster::RosterStore& roster, std::string_view subnet,
                                  std::string_view joiner_key_hex,
                                  const std::optional<wire::Intro>& intro,
                                  std::optional<jsonio::Json> address) {
  roster::RosterEntry entry{
      .pubkey_hex = std::string(joiner_key_hex),
      .subnet = std::string(subnet),
      .label = intro ? intro->label : std::string(),
      .machine_id = intro ? intro->machine_id : std::string(),
      .address = std::move(address),
      .last_seen = std::to_string(ceremony_now()),
      .lease_epoch = 0,
  };
  return roster.merge(std::move(entry));
}

void tell_failure(const wire::WireError& error) {
  platform::write_notice("PAIRING_ATTEMPT_FAIL: " + platform::notice_text(error.display()) + "\n");
}

// The subnets a joiner may ask for: those held and attached.
subnet::SubnetStore attached_subnets() {
  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  attachment::AttachmentStore::load().retain_attached(subnets);
  return subnets;
}

}  // namespace

std::uint64_t ceremony_now() {
  return ntp::corrected_now();
}

void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                         std::string_view own_key_hex) {
  const std::string label = roster::machine_label().value_or("");
  const std::string machine_id = machineid::machine_id().value_or("");
  const std::uint64_t lease_epoch = roster::EpochFile::load().value();
  const std::string last_seen = std::to_string(ceremony_now());
  for (const subnet::SubnetRecord& record : subnets.subnets) {
    roster.upsert(record.name, own_key_hex, label, machine_id, std::nullopt, last_seen,
                  lease_epoch);
  }
}

std::string endpoint_public_key(const transport::Connection& connection) {
  // Every endpoint id is the public key the peer proved in the handshake.
  return identity::to_hex(connection.remote_id());
}

std::optional<jsonio::Json> remote_addr_json(const transport::Connection& connection) {
  const transport::EndpointAddr addr = endpoint::remote_endpoint_addr(connection);
  if (addr.addrs.empty()) {
    return std::nullopt;
  }
  return endpoint::addr_to_json(addr);
}

void seed_peer_addrs(const transport::Connection& connection, std::string_view peer_key_hex) {
  record_peer_addr(peer_key_hex, remote_addr_json(connection));
}

roster::MergeOutcome merge_joiner_entry(roster::RosterStore& roster, std::string_view subnet,
                                        std::string_view joiner_key_hex,
                                        const std::optional<wire::Intro>& intro,
                                        const transport::Connection& connection) {
  return merge_joiner(roster, subnet, joiner_key_hex, intro, remote_addr_json(connection));
}

asio::awaitable<void> host_pairing_attempt(transport::Connection connection,
                                           identity::PublicKey host_key,
                                           std::shared_ptr<CeremonyLock> ceremony_lock,
                                           ResponderTimings timings) {
  // The ceremony's turn goes only to a joiner that has named a subnet we hold in a well-formed
  // Hello. Until then it costs the next joiner nothing: a connection that opens no stream (a
  // joiner's dial to several of our addresses leaves such siblings), dawdles over its Hello or
  // names a subnet we do not hold never holds the lock.
  bool stream_opened = false;
  auto joiner = co_await wire::receive_hello(connection, timings.frame_limit, &stream_opened);
  if (!joiner) {
    // A joiner that closes without an error before it opens a stream dropped a connection it did
    // not need (another of its dials won): that is no attempt. Once it has a stream, whatever
    // ends it is told, even when the joiner is gone by now.
    if (stream_opened || !closed_without_error(connection))
      tell_failure(joiner.error());
    (void)co_await runtime::with_timeout(timings.close_wait, connection.closed());
    co_return;
  }
  const subnet::SubnetStore subnets = attached_subnets();
  if (auto known = co_await wire::hello_subnet(*joiner, subnets); !known) {
    tell_failure(known.error());
    (void)co_await runtime::with_timeout(timings.close_wait, connection.closed());
    co_return;
  }

  std::optional<CeremonyLock::Guard> guard = ceremony_lock->try_lock();
  if (!guard) {
    const auto reason = std::span(reinterpret_cast<const std::uint8_t*>(BUSY_CLOSE_REASON.data()),
                                  BUSY_CLOSE_REASON.size());
    connection.close(BUSY_CLOSE_CODE, reason);
    co_return;
  }

  // Loaded under the lock: the ceremony before this one may just have saved it.
  roster::RosterStore roster = roster::RosterStore::load();
  // These refreshed entries are what the Seed frame offers as this node's own membership; they
  // reach roster.json only with a successful ceremony.
  upsert_self_entries(roster, subnets, identity::public_key_hex(host_key));

  // A joiner closes its side as soon as it has read the Seed frame, and a closed connection lists
  // no paths any more: the address is taken while the connection is surely up, and only replaced
  // by a later reading that still has one.
  std::optional<jsonio::Json> joiner_address = remote_addr_json(connection);

  const std::uint64_t now = ceremony_now();
  auto answering = wire::answer_hello(connection, std::move(*joiner), host_key, subnets, roster,
                                      **guard, now, timings.frame_limit, timings.ceremony_limit);
  auto answered = co_await std::move(answering);

  if (!answered) {
    platform::write_notice("PAIRING_TIMEOUT: ceremony exceeded " +
                           whole_seconds(timings.ceremony_limit) + "s\n");
  } else if (!*answered) {
    tell_failure(answered->error());
  } else {
    const wire::ResponderOutcome& joined = **answered;
    if (auto later = remote_addr_json(connection)) {
      joiner_address = std::move(later);
    }
    record_peer_addr(joined.joiner_key_hex, joiner_address);
    if (joined.intro) {
      registryhost::record_joiner_in_registry(roster, joined.subnet, joined.joiner_key_hex,
                                              joined.intro->label, joined.intro->machine_id,
                                              perch::identity_dir() / "registry");
    }
    roster.remove_tombstone(joined.subnet, joined.joiner_key_hex);
    merge_joiner(roster, joined.subnet, joined.joiner_key_hex, joined.intro,
                 std::move(joiner_address));
    if (auto saved = roster.save(); saved) {
      platform::write_notice("PAIRED: joiner " + joined.joiner_key_hex + " recorded in subnet '" +
                             platform::notice_text(joined.subnet) + "'\n");
    } else {
      platform::write_notice(
          "PAIRING_ROSTER_SAVE_FAIL: " + platform::notice_text(saved.error().display()) + "\n");
    }
  }

  // The next joiner may start while this one is still closing.
  guard.reset();
  // Done and Seed are only written into the stream; dropping the connection now could cut them
  // off before the joiner has read them, so the joiner is given time to close it.
  (void)co_await runtime::with_timeout(timings.close_wait, connection.closed());
}

}  // namespace qel::pairhost
