#pragma once

// The meeting point: how a joiner that knows a subnet's name but no address of a seed holder
// finds one. Both sides derive the same meeting-point identity from the name and a pairing step;
// the holder binds an endpoint with it and answers probes with its main endpoint's address, the
// joiner probes the three steps around its own and dials the first address it gets back.
//
// Protocol on "qel-core/pair-meet/0", one bidirectional stream opened by the prober:
//   prober -> server  0x01, end of stream
//   server -> prober  u32 big-endian length L, L bytes of compact address JSON, end of stream
// then the prober closes the connection with code 0 and "met".
//
// Nothing here keeps state between calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/rendezvous.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/time.hpp"
#include "qel/transport/addr.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::meet {

// Context label of the meeting-point identity; differs from the rendezvous label and from every
// other label the system hashes with.
inline constexpr std::string_view RENDEZVOUS_ID_LABEL = "qel-core pairing rendezvous id v1";
static_assert(RENDEZVOUS_ID_LABEL.size() == 33);

inline constexpr std::uint8_t PROBE_BYTE = 0x01;
// Most probe bytes the server reads, and the largest reply length the prober accepts.
inline constexpr std::size_t MAX_PROBE_LEN = 4096;
inline constexpr std::uint32_t MAX_REPLY_LEN = 4096;
// Connect, exchange and close of one probe.
inline constexpr std::chrono::seconds PROBE_LIMIT{7};
inline constexpr std::uint64_t MET_CLOSE_CODE = 0;
inline constexpr std::string_view MET_CLOSE_REASON = "met";

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  endpoint::EndpointError endpoint;  // Endpoint only
  std::string text;                  // Protocol only: the context filled with its cause

  static MeetError from_endpoint(endpoint::EndpointError e) {
    return {Kind::Endpoint, std::move(e), {}};
  }
  static MeetError protocol(std::string context) {
    return {Kind::Protocol, {}, std::move(context)};
  }

  // "rendezvous meet: {}" with the endpoint error's text / "rendezvous meet protocol error: {}"
  std::string display() const;
  // Endpoint(Bind("...")) / Protocol("...")
  std::string debug() const;
  bool operator==(const MeetError&) const = default;
};

// The identity whose public key is the meeting-point endpoint id of `digest`: its secret is
// SHA-256 of the rendezvous-id label and the digest.
identity::Identity derive_rendezvous_id(const rendezvous::Digest& digest);

// Binds the meeting-point endpoint of `name` at `step`, accepting only "qel-core/pair-meet/0".
// A bind failure is the endpoint error itself, not wrapped.
asio::awaitable<std::expected<transport::Endpoint, endpoint::EndpointError>> meet_serve(
    std::string name, std::uint64_t step, endpoint::RelayChoice relay, bool no_mdns,
    endpoint::EndpointBindMode bind);

// How long a meeting point gives one prober. Its transport answers every keep-alive, so a
// prober that stays silent or never closes is not dropped by the idle timeout; without these
// limits it would hold the meeting point for as long as it liked.
struct AnswerTimings {
  // From the accepted attempt to the finished reply; a prober gives up on its own exchange after
  // PROBE_LIMIT, so waiting longer serves no prober.
  runtime::Duration exchange_limit = PROBE_LIMIT;
  // For the prober's close once the reply is out; the connection is then released either way.
  runtime::Duration close_wait = std::chrono::seconds(3);
  // From the accepted attempt to the probe's first bytes. A prober writes its probe the moment
  // its handshake is done, so one that has sent nothing by now is not going to: it is let go
  // long before PROBE_LIMIT, and its place goes to the next prober.
  runtime::Duration silence_limit = std::chrono::seconds(2);
};

// Serves exactly one probe connection of `meeting_point`: replies with `reply` and returns once
// that connection has closed (the prober's close), or `timings.close_wait` after the reply.
// An exchange that runs past `timings.exchange_limit` ends with Protocol "probe timed out", and
// one whose prober has sent nothing within `timings.silence_limit` with Protocol "probe not sent
// in time".
asio::awaitable<std::expected<void, MeetError>> answer_probe(transport::Endpoint meeting_point,
                                                             const transport::EndpointAddr& reply,
                                                             AnswerTimings timings = {});

// How many probes one meeting point serves side by side. A prober holds its place for at most
// the answer's limits; an attempt that comes while `at_once` probes are in service, or while
// `per_source` of them came from its address, is refused at once (its prober tries again on its
// next pass). A source is one prober's socket address: probers on one machine, or behind one
// NAT, share an IP address but not a port.
struct ServeLimits {
  std::size_t at_once = 32;
  std::size_t per_source = 4;
  AnswerTimings timings{};
};

// The places of a meeting point's probes in service: counts only, apart from the tasks that hold
// them. Not thread-safe.
class ProbeSlots {
 public:
  explicit ProbeSlots(ServeLimits limits) : limits_(limits) {}
  // Takes a place for a probe from `source`; false when a bound is reached.
  bool take(const transport::TransportAddr& source);
  // Gives back a place that `take` gave.
  void give_back(const transport::TransportAddr& source);
  std::size_t in_use() const { return in_use_; }

 private:
  ServeLimits limits_;
  std::size_t in_use_ = 0;
  std::map<std::string, std::size_t> per_source_;
};

// How one probe attempt ended, as `serve_probes` tells it.
struct ProbeOutcome {
  enum class Kind {
    Answered,  // the reply went out
    Left,      // the prober let go before the reply was out: it dropped the connection (code 0,
               // no reason), as a joiner does with the probes it no longer needs once one has
               // answered, or never completed its handshake
    Refused,   // at a bound of ServeLimits
    Failed,    // anything else: `error` says what
  };
  Kind kind = Kind::Failed;
  MeetError error;  // Failed only
};

// Serves the probes of `meeting_point` side by side within `limits`, each in a task of its own,
// replying with `reply`, and tells `report` how each attempt ended (from that probe's task, so
// from any worker thread). Ends once the endpoint is closed, with the error that says so;
// releasing the call, or its end, lets go of every probe still in service.
asio::awaitable<MeetError> serve_probes(transport::Endpoint meeting_point,
                                        transport::EndpointAddr reply, ServeLimits limits,
                                        std::function<void(const ProbeOutcome&)> report);

// Probes the meeting points of the steps around `step` from `endpoint`, as tasks of a join set on
// the calling runtime; the first address that comes back wins, the other probes are aborted, and
// the address is dialled with "qel-core/pair/0". When every probe fails, the error of the one
// that finished last.
asio::awaitable<std::expected<transport::Connection, MeetError>> meet_probe_window(
    transport::Endpoint endpoint, std::string name, std::uint64_t step);

// One probe: meet_exchange with an address that holds only `meeting_point` (its paths come from
// the endpoint's address lookup), under `limit`.
asio::awaitable<std::expected<transport::EndpointAddr, MeetError>> probe_task(
    transport::Endpoint endpoint, transport::EndpointId meeting_point,
    runtime::Duration limit = PROBE_LIMIT);

// The prober's exchange with one meeting-point endpoint: the address it replied with.
asio::awaitable<std::expected<transport::EndpointAddr, MeetError>> meet_exchange(
    transport::Endpoint endpoint, transport::EndpointAddr meeting_point);

}  // namespace qel::meet
