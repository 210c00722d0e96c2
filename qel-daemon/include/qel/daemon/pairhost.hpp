#pragma once

// The pairing host: the seed holder's answer to an incoming pairing connection (responder), the
// joiner's way into a subnet, and the small helpers both roles share (the pairing clock read, the
// refresh of the node's own roster entries, the peer-address record, a connection's peer key and
// address).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/wire_codec.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/async_mutex.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/transport/addr.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::pairhost {

// ---- shared helpers -------------------------------------------------------------------------

// The pairing clock in Unix seconds (network-corrected when the correction is on).
std::uint64_t ceremony_now();

// Replaces this node's own entry in every subnet of `subnets`: label from roster::machine_label
// (COMPUTERNAME, else the host name; empty when neither), machine id (or empty), no address, the
// pairing clock as last_seen, the lease epoch of the epoch file (0 when missing). The values are
// read once for all subnets.
void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                         std::string_view own_key_hex);

// The connection's remote endpoint id as 64 lower-case hex digits.
std::string endpoint_public_key(const transport::Connection& connection);

// The peer's endpoint address as this connection sees it, in its JSON form; absent when the
// connection knows no transport address of the peer (only its id).
std::optional<jsonio::Json> remote_addr_json(const transport::Connection& connection);

// Records the peer's address in peer-addrs.json. A write failure is told on standard error
// ("PEER_ADDR_SEED_FAIL:{key}: {error}") and otherwise ignored.
void seed_peer_addrs(const transport::Connection& connection, std::string_view peer_key_hex);

// Merges the freshly paired joiner's entry (lease epoch 0, so an existing member stays as it was).
roster::MergeOutcome merge_joiner_entry(roster::RosterStore& roster, std::string_view subnet,
                                        std::string_view joiner_key_hex,
                                        const std::optional<wire::Intro>& intro,
                                        const transport::Connection& connection);

// ---- responder ------------------------------------------------------------------------------

// The host's one-ceremony lock around its rate limiter. Only ever tried, never waited for.
using CeremonyLock = runtime::AsyncMutex<ratelimit::PairingLimiter>;

// How a refused second ceremony is closed.
inline constexpr std::uint64_t BUSY_CLOSE_CODE = 1;
inline constexpr std::string_view BUSY_CLOSE_REASON = "pairing busy";

struct ResponderTimings {
  // The ceremony's turn, from the lock to the Seed frame. After its Hello an honest joiner needs
  // two round trips and two key exchanges, a few seconds at most on a slow link; every other
  // joiner waits while one holds the turn, so a joiner that takes longer is cut off here.
  runtime::Duration ceremony_limit = std::chrono::seconds(10);
  // The joiner's stream with its whole Hello, before any turn is given; and each later frame,
  // within the ceremony's limit.
  runtime::Duration frame_limit = std::chrono::seconds(10);
  // How long the joiner is given to close the connection once everything is recorded.
  runtime::Duration close_wait = std::chrono::seconds(10);
};

// Answers one incoming "qel-core/pair/0" connection. Hears the joiner's Hello out first, without
// the lock: a connection that opens no stream, is slower than the frame limit or names a subnet
// we do not hold (or one detached) gets its answer without ever taking the ceremony's turn. Then
// refuses it as busy when another ceremony holds the lock; otherwise runs the rest of the
// ceremony within its limit on fresh copies of the stores, records the joiner (peer address,
// registry step, tombstone removal, roster entry), saves roster.json, and tells the operator on
// standard error. The lock is released before the final wait for the joiner to close.
// subnet.json is never written.
asio::awaitable<void> host_pairing_attempt(transport::Connection connection,
                                           identity::PublicKey host_key,
                                           std::shared_ptr<CeremonyLock> ceremony_lock,
                                           ResponderTimings timings = {});

// ---- joiner ---------------------------------------------------------------------------------

// The joiner's failure kinds. There is no user-facing text; debug() is what gets shown.
struct PairError {
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  std::string text;                         // NoSeedHolder, UnknownSubnet, Other
  std::optional<std::uint64_t> retry_secs;  // RateLimited only

  static PairError no_seed_holder(std::string cause) {
    return {Kind::NoSeedHolder, std::move(cause), {}};
  }
  static PairError wrong_code() { return {Kind::WrongCode, {}, {}}; }
  static PairError rate_limited(std::optional<std::uint64_t> secs) {
    return {Kind::RateLimited, {}, secs};
  }
  static PairError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}};
  }
  static PairError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairError other(std::string cause) { return {Kind::Other, std::move(cause), {}}; }

  // NoSeedHolder("connect failed: ..."), WrongCode, RateLimited(None), RateLimited(Some(37)),
  // UnknownSubnet("tandrove"), ClockSkew, Other("...")
  std::string debug() const;
  bool operator==(const PairError&) const = default;
};

// Io and Protocol keep their bare cause text; a key-exchange failure is a wrong code.
PairError pair_error_from_wire(const wire::WireError& error);

// Finds the seed holder on the meeting point: one probe pass over the window around `step`,
// giving a pairing connection or the pass's error.
using MeetProbe =
    std::function<asio::awaitable<std::expected<transport::Connection, meet::MeetError>>(
        transport::Endpoint endpoint, std::string subnet, std::uint64_t step)>;

// One meeting-point pass (meet::meet_probe_window).
MeetProbe default_meet_probe();

struct JoinTimings {
  // Each ceremony attempt.
  runtime::Duration ceremony_limit = std::chrono::seconds(60);
  // Before the second attempt on the previous step.
  runtime::Duration retry_pause = std::chrono::milliseconds(1200);
  // Between meeting-point probe passes.
  runtime::Duration probe_pause = std::chrono::milliseconds(500);
  // Probe passes stop failing over once this much time has passed since the first.
  runtime::Duration meet_give_up = std::chrono::seconds(75);
  // How a seed holder is found without its address.
  MeetProbe probe = default_meet_probe();
};

// Reaches the seed holder with "qel-core/pair/0": directly when its address is known (one try),
// else through the meeting point. Errors are always NoSeedHolder.
asio::awaitable<std::expected<transport::Connection, PairError>> joiner_meet(
    transport::Endpoint endpoint, std::string subnet,
    std::optional<transport::EndpointAddr> host_address, JoinTimings timings = {});

// Writes the seed holder's address seen on the connection into its roster entry in `subnet`
// (other fields kept), or merges a new entry for it when it has none.
void record_responder_addr(roster::RosterStore& roster, std::string_view subnet,
                           const transport::Connection& connection);

// Joins `subnet` with the one-time `code`: reaches the seed holder, runs the ceremony (once more
// on the previous step after a key-exchange failure), records the seed holder, saves subnet.json
// and roster.json and returns "joined subnet '<subnet>'". Never closes the endpoint.
asio::awaitable<std::expected<std::string, PairError>> pair_join(
    transport::Endpoint endpoint, std::string subnet, std::string code,
    std::optional<transport::EndpointAddr> host_address, JoinTimings timings = {});

}  // namespace qel::pairhost

#if __has_include("qel/daemon/pairhost_meet.hpp")
#include "qel/daemon/pairhost_meet.hpp"
#endif
