#pragma once

// The system's one door to the QUIC peer-to-peer transport: binding an endpoint from a node
// identity with the system's settings, thin operations over endpoints and connections, and the
// JSON form of an endpoint address that is stored in files and sent to peers.
//
// Endpoint and connection handles are shared: copies refer to the same endpoint or connection.
// The module keeps no state of its own besides the local-network lookup hook.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "qel/proto/identity.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/transport/addr.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/error.hpp"

namespace qel::endpoint {

using Bytes = std::vector<std::uint8_t>;

// The system's ALPN ids.
inline constexpr std::string_view NET_ALPN = "qel-core/net/0";
inline constexpr std::string_view PAIR_ALPN = "qel-core/pair/0";
inline constexpr std::string_view PAIR_MEET_ALPN = "qel-core/pair-meet/0";

// An ALPN id as the bytes of its text, without terminator.
Bytes alpn(std::string_view id);

// Which relay servers an endpoint uses.
struct RelayChoice {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::shared_ptr<const transport::RelayMap> map;  // Custom only; shared, never copied

  static RelayChoice default_relays() { return {}; }
  static RelayChoice custom(std::shared_ptr<const transport::RelayMap> relay_map) {
    return {Kind::Custom, std::move(relay_map)};
  }
  static RelayChoice disabled() { return {Kind::Disabled, nullptr}; }

  // A copy that shares the relay map (its reference count rises by one).
  RelayChoice clone() const { return *this; }
  bool operator==(const RelayChoice&) const = default;
};

// Which local addresses an endpoint binds.
struct EndpointBindMode {
  enum class Kind {
    Default,   // the transport's default bind addresses
    Loopback,  // "127.0.0.1:0" and "[::1]:0", router port mapping off
    Port,      // 0.0.0.0 and [::] with `port`
  };
  Kind kind = Kind::Default;
  std::uint16_t port = 0;  // Port only

  static EndpointBindMode default_addrs() { return {}; }
  static EndpointBindMode loopback() { return {Kind::Loopback, 0}; }
  static EndpointBindMode fixed_port(std::uint16_t p) { return {Kind::Port, p}; }
  bool operator==(const EndpointBindMode&) const = default;
};

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string text;  // the transport's own error text
  // Connect only: the peer's application close, when the peer closed the connection before the
  // dial completed (a seed holder's "pairing busy" can overtake the end of the handshake).
  std::optional<transport::PeerClose> peer_close;

  static EndpointError bind(std::string cause) { return {Kind::Bind, std::move(cause), {}}; }
  static EndpointError connect(std::string cause,
                               std::optional<transport::PeerClose> peer_close = std::nullopt) {
    return {Kind::Connect, std::move(cause), std::move(peer_close)};
  }

  // "endpoint bind failed: {}" / "connect failed: {}"
  std::string display() const;
  // Bind("...") / Connect("...")
  std::string debug() const;
  bool operator==(const EndpointError&) const = default;
};

// Makes the local-network (multicast DNS) address lookup that an endpoint bound with
// no_mdns = false advertises through. The default starts the transport's multicast DNS lookup
// on the endpoint's executor; tests and other hosts may put their own in place.
using LocalLookupFactory =
    std::function<std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error>(
        asio::any_io_executor)>;
void set_local_lookup_factory(LocalLookupFactory factory);
// Puts the transport's multicast DNS lookup back.
void reset_local_lookup_factory();

// The transport settings of every endpoint: keep-alive every 15 s, idle timeout 60 s, 32 MiB for
// the growth of all its connections' receive windows, all else at the transport's defaults.
std::shared_ptr<const transport::TransportConfig> transport_config();

// Binds an endpoint on the calling coroutine's executor. Its endpoint id is the identity's
// public key; it accepts exactly `alpns`, in that order; `config` replaces transport_config()
// when given. Error: Bind, nothing left bound.
asio::awaitable<std::expected<transport::Endpoint, EndpointError>> bind_endpoint(
    const identity::Identity& identity, RelayChoice relay, bool no_mdns, std::vector<Bytes> alpns,
    EndpointBindMode bind, std::shared_ptr<const transport::TransportConfig> config = nullptr);

// Dials `peer` offering exactly `alpn`; returns once the handshake has completed.
asio::awaitable<std::expected<transport::Connection, EndpointError>> connect_endpoint(
    transport::Endpoint endpoint, transport::EndpointAddr peer, Bytes alpn);

// The next incoming attempt, before its handshake; none once the endpoint is closed.
asio::awaitable<std::optional<transport::Incoming>> accept_incoming(transport::Endpoint endpoint);

// Graceful close; returns when the transport has finished closing.
asio::awaitable<void> close_endpoint(transport::Endpoint endpoint);

// The endpoint's id and the transport addresses it currently knows for itself.
transport::EndpointAddr endpoint_addr(const transport::Endpoint& endpoint);
identity::PublicKey node_public_key(const transport::Endpoint& endpoint);
// 64 lower-case hex digits.
std::string node_id_hex(const transport::Endpoint& endpoint);

// The peer's address as this connection sees it: its id and the remote address of every path
// the connection still holds.
transport::EndpointAddr remote_endpoint_addr(const transport::Connection& connection);

// Which addresses reach where. A loopback address reaches only this machine, a link-local one only
// its own link, and only with the scope (interface number) of the machine that uses it.

// Whether the peer of `connection` runs on this machine: the connection comes from a loopback
// address or from one of this machine's own addresses.
bool peer_on_this_machine(const transport::Connection& connection);

// What of our `addr` to hand the peer of `connection`: everything to a peer on this machine;
// to any other peer neither loopback addresses nor link-local ones (our scope means nothing
// there).
transport::EndpointAddr addr_for_peer(const transport::EndpointAddr& addr,
                                      const transport::Connection& connection);
// What addr_for_peer hands a peer on another machine: `addr` without its loopback and link-local
// addresses.
transport::EndpointAddr addr_for_elsewhere(const transport::EndpointAddr& addr);

// What of `addr`, received from the peer of `connection`, is worth dialling: loopback addresses
// only when that peer is on this machine; link-local ones from another machine only when the
// connection itself runs over a link-local path, and then with that path's scope.
transport::EndpointAddr addr_from_peer(const transport::EndpointAddr& addr,
                                       const transport::Connection& connection);

// `addr` without its loopback addresses when it describes another machine (it holds an IP
// address that is neither loopback, link-local nor one of this machine's): there they would
// reach this machine instead.
transport::EndpointAddr addr_to_dial(const transport::EndpointAddr& addr);

// {"id": "<64 hex>", "addrs": [{"Ip": "127.0.0.1:50312"}, {"Relay": "<url>"},
//  {"Custom": {"kind": n, "data": "<hex>"}}]}
jsonio::Json addr_to_json(const transport::EndpointAddr& addr);
// "id" and "addrs" are required, other keys are ignored; an address element of another kind,
// an unreadable address or an id that is no valid public key is an error.
std::expected<transport::EndpointAddr, jsonio::JsonError> addr_from_json(const jsonio::Json& json);

}  // namespace qel::endpoint
