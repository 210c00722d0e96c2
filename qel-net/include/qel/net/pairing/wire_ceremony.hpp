#pragma once

// Both roles of the pairing ceremony: the joiner's `run_initiator` and the seed holder's
// `accept_responder`, with the helpers they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/wire_codec.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/stream.hpp"

namespace qel::wire {

// ---- helpers shared by both roles -----------------------------------------------------------

// The peer's public key from the connection's remote endpoint id.
Result<identity::PublicKey> remote_public_key(const transport::Connection& connection);
// The responder's SPAKE2 password: the six-digit, zero-padded one-time code of `step`.
std::string expected_code(const SeedBytes& seed, std::uint64_t step);
// Merges the members, then adds the tombstones, all under `subnet` (in memory only).
void apply_seed_roster(roster::RosterStore& roster, std::string_view subnet,
                       std::vector<roster::RosterEntry> members,
                       std::vector<roster::Tombstone> tombstones);

// ---- the ceremony ---------------------------------------------------------------------------

// The joiner's side. Opens the pairing stream on `connection`, announces the step of `now`
// minus `step_back` (floored at 0), and on success stores the received subnet in `subnets`
// (an existing record of that name stays unchanged) and its roster in `roster`, in memory
// only. Never closes the connection. An intro over its bounds (`check_intro`) is refused before
// anything is sent.
asio::awaitable<Result<void>> run_initiator(transport::Connection& connection,
                                            identity::PublicKey local, std::string_view subnet,
                                            std::string_view code, subnet::SubnetStore& subnets,
                                            roster::RosterStore& roster, std::uint64_t now,
                                            std::uint64_t step_back, std::optional<Intro> intro);

// What the admission step of the responder hands to the exchange.
struct ResponderContext {
  std::string subnet;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  std::uint64_t step = 0;   // the Hello's step
  std::uint64_t epoch = 0;  // the stored record's epoch
  identity::PublicKey joiner_key;
  identity::PublicKey own_key;
  std::uint64_t now = 0;
  std::optional<SeedBytes> seed;  // absent when the stored seed is malformed
  // Each frame read of the exchange; none: a read waits as long as the stream lives.
  std::optional<runtime::Duration> frame_limit;
};

struct ResponderOutcome {
  std::string joiner_key_hex;
  std::string subnet;
  std::optional<Intro> intro;
  bool operator==(const ResponderOutcome&) const = default;
};

// The seed holder's side. Accepts the joiner's stream, checks the Hello against `subnets` and
// `limiter` (with `now`, read once by the caller), runs the exchange and, when the joiner
// proves the code, sends Done and the subnet's seed, epoch and roster; a joiner on another
// machine gets the members' addresses without this machine's loopback and link-local ones.
// A roster whose Seed frame would not fit in one frame is refused with RosterTooLarge, sent to the
// joiner as an Abort in place of Done. Reads the stores only.
// Every admitted ceremony that runs to its end is finished in `limiter`; one cancelled by the
// caller is left active. Never closes the connection. With `frame_limit`, every frame read
// (the Hello's included) that takes longer ends the ceremony with Io "frame read timed out", as
// a joiner that went away would.
asio::awaitable<Result<ResponderOutcome>> accept_responder(
    transport::Connection& connection, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit = std::nullopt);

using JoinerStream = std::pair<transport::SendStream, transport::RecvStream>;

// The joiner's stream, which arrives with the first bytes of its Hello; with `frame_limit`, a
// joiner that opens none within it ends the wait with Io "frame read timed out".
asio::awaitable<Result<JoinerStream>> accept_joiner_stream(
    transport::Connection& connection, std::optional<runtime::Duration> frame_limit);

// `accept_responder` on a joiner stream already accepted.
asio::awaitable<Result<ResponderOutcome>> respond_on_stream(
    transport::Connection& connection, JoinerStream stream, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit = std::nullopt);

// The exchange after admission, on the accepted stream's halves.
asio::awaitable<Result<void>> run_responder(transport::SendStream& send,
                                            transport::RecvStream& recv, ResponderContext ctx);

}  // namespace qel::wire
