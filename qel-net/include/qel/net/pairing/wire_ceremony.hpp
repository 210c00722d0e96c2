#pragma once

// Both roles of the pairing ceremony: the joiner's `run_initiator` and the seed holder's
// `accept_responder`, with the helpers they share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/wire_codec.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/task_error.hpp"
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

using JoinerStream = std::pair<transport::SendStream, transport::RecvStream>;

// What a joiner has said before anything is admitted: its stream, its key and its Hello.
struct JoinerHello {
  JoinerStream stream;
  identity::PublicKey joiner_key;
  Hello hello;
};

// The seed holder's side, whole: `receive_hello`, then `answer_hello`, both with `frame_limit`.
// A roster whose Seed frame would not fit in one frame is refused with RosterTooLarge, sent to the
// joiner as an Abort in place of Done. Reads the stores only and never closes the connection.
asio::awaitable<Result<ResponderOutcome>> accept_responder(
    transport::Connection& connection, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit = std::nullopt);

// Accepts the joiner's stream and reads its first frame, which must be a Hello ("expected Hello,
// got {}" otherwise; nothing is sent). With `limit`, the stream and the whole Hello must arrive
// within it, or the wait ends with Io "frame read timed out". Asks nothing of the stores or the
// limiter, so a caller can hear a Hello out before it gives the joiner any turn. With
// `stream_opened`, it is set once the joiner's stream has arrived, which tells a connection that
// never opened one apart from a joiner that failed later.
asio::awaitable<Result<JoinerHello>> receive_hello(transport::Connection& connection,
                                                   std::optional<runtime::Duration> limit,
                                                   bool* stream_opened = nullptr);

// The stored record of the subnet the Hello names; for a subnet we do not hold, sends Abort 4 and
// gives UnknownSubnet (or the Abort's own write error).
asio::awaitable<Result<const subnet::SubnetRecord*>> hello_subnet(
    JoinerHello& joiner, const subnet::SubnetStore& subnets);

// The rest of the ceremony after the Hello: the subnet lookup, the limiter's admission at `now`
// (Abort 1 or 2 when refused), the exchange and, when the joiner proves the code, Done and the
// subnet's seed, epoch and roster; a joiner on another machine gets the members' addresses
// without this machine's loopback and link-local ones. With `frame_limit`, every frame read that
// takes longer ends the ceremony with Io "frame read timed out"; with `ceremony_limit`, a
// ceremony that runs longer is cut off where it stands and gives Elapsed.
// An admitted ceremony is finished in `limiter` however it ends, its limit included: as a
// success; as a failure once the joiner's SPAKE message has arrived, that is once it has tried a
// code; otherwise without a failure. Only a caller that cancels it leaves it active.
asio::awaitable<std::expected<Result<ResponderOutcome>, runtime::Elapsed>> answer_hello(
    transport::Connection& connection, JoinerHello joiner, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit,
    std::optional<runtime::Duration> ceremony_limit = std::nullopt);

// How far a joiner got in the exchange.
struct ExchangeProgress {
  bool guessed = false;  // its SPAKE message arrived: it has tried a code
  bool proved = false;   // its confirmation tag matched: the code it tried was the right one
};

// The exchange after admission, on the accepted stream's halves; `progress` is kept up to date
// while it runs, so that it holds even when the exchange is cut short.
asio::awaitable<Result<void>> run_responder(transport::SendStream& send,
                                            transport::RecvStream& recv, ResponderContext ctx,
                                            ExchangeProgress& progress);

}  // namespace qel::wire
