#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qel/transport/addr.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/error.hpp"

namespace qel::transport {

namespace detail {
class EndpointImpl;
class IncomingImpl;
struct EndpointInternals;
}  // namespace detail

// Connection settings shared by every connection of an endpoint. Binding refuses settings with
// which no connection could work (see check_transport_config).
struct TransportConfig {
  // Send a PING when nothing was sent for this long; zero means no keep-alive. Otherwise shorter
  // than max_idle_timeout, or the connection would time out before its first PING.
  std::chrono::milliseconds keep_alive_interval{0};
  // A connection that hears nothing from its peer for this long is dropped (the smaller of both
  // sides' values applies). Positive: it is what notices a vanished peer, and it bounds the
  // handshake as well.
  std::chrono::milliseconds max_idle_timeout{30000};
  // A dial or an accepted handshake that does not complete in this time fails; the effective
  // limit is the smaller of this and max_idle_timeout. Positive.
  std::chrono::milliseconds handshake_timeout{10000};
  // Flow-control windows we advertise; they bound what a peer can make us buffer. Positive; a
  // stream window above the connection window is allowed, the connection window then caps it.
  // A connection starts with initial_connection_receive_window (or connection_receive_window when
  // that is smaller) and grows it, doubling, up to connection_receive_window while its reader keeps
  // up with the window; what all the endpoint's connections grow by together comes out of
  // receive_window_pool. What peers can make us hold unread is thus at most the connections'
  // first windows (max_incoming_connections of them, and our own dials) plus the pool. Zero pool:
  // windows never grow.
  std::uint64_t stream_receive_window = 4u << 20;
  std::uint64_t connection_receive_window = 16u << 20;
  std::uint64_t initial_connection_receive_window = 64u << 10;
  std::uint64_t receive_window_pool = 256u << 20;
  // Bidirectional streams the peer may have open at once; extended as streams end. Positive: the
  // peer opens its streams under this limit.
  std::uint64_t max_concurrent_bidi_streams = 128;
  // Connections peers may hold with us at once, handshakes in progress included: in all, and
  // from one IP address (a machine behind one address, or one sender). Beyond either, a new
  // client's first packet is answered with a close, CONNECTION_REFUSED with the reason "too many
  // connections" or "too many connections from this address", and no state is kept. Positive.
  std::size_t max_incoming_connections = 2048;
  std::size_t max_incoming_per_address = 256;
  // Largest UDP payload we send; 0 lets the transport choose (16 KiB towards a loopback address,
  // where the path takes 64 KiB, otherwise 1452 bytes, what a real network allows). Other values
  // are kept between 1200 bytes (QUIC's minimum) and 16 KiB.
  std::size_t max_udp_payload = 0;
};

// Whether connections could work with `config`; bind checks this first. Refused: a zero receive
// window (the peer could never send), a zero stream limit (the peer could never open a stream),
// a zero or negative idle or handshake timeout, a keep-alive not shorter than the idle timeout,
// and values beyond what QUIC or the transport's clock can carry. Error: InvalidArgument naming
// the field and its value, e.g. "transport config: stream_receive_window is 0; a peer could never
// send on a stream".
std::expected<void, Error> check_transport_config(const TransportConfig& config);

// Finds the transport addresses of an endpoint id and advertises our own (local-network lookup).
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Advertises `self`; called on bind and whenever our addresses change. `self` holds addr()
  // and the IPv6 link-local addresses of a wildcard bind, each scoped to its interface.
  virtual void publish(const EndpointAddr& self) = 0;
  // The known addresses of `id`; an empty list or an error when nothing is known.
  virtual asio::awaitable<std::expected<std::vector<TransportAddr>, Error>> resolve(
      const EndpointId& id) = 0;
  // Stops advertising and answering; called when the endpoint closes.
  virtual void stop() = 0;
};

class Connecting;

// An incoming connection attempt, taken from the endpoint's queue. Its handshake may still be in
// progress, or may have completed already; a completed one is a connection even when its peer
// has closed it since (handshake() then hands it over and closed() reports the close).
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<detail::IncomingImpl> impl);
  // The address the attempt came from.
  TransportAddr remote_addr() const;
  // Takes the attempt on; the handshake then continues. Error: Connect when the attempt is gone
  // (timed out or the endpoint closed).
  asio::awaitable<std::expected<Connecting, Error>> accept();
  // Drops the attempt; the peer's dial fails.
  void refuse();

 private:
  std::shared_ptr<detail::IncomingImpl> impl_;
};

// An accepted attempt whose handshake is in progress.
class Connecting {
 public:
  Connecting() = default;
  explicit Connecting(std::shared_ptr<detail::IncomingImpl> impl);
  // Waits for the handshake: the peer proved its key and offered one of our ALPN ids. Error:
  // Connect with the cause (bad key, no common ALPN id, handshake timeout, peer gone).
  asio::awaitable<std::expected<Connection, Error>> handshake();

 private:
  std::shared_ptr<detail::IncomingImpl> impl_;
};

// A bound QUIC endpoint. A shared handle: copies refer to the same endpoint. All operations are
// safe from any thread. Releasing the last handle closes the endpoint without waiting.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl);

  EndpointId id() const;
  // The id and every bound socket's address with its real port; for a wildcard bind the machine's
  // interface addresses with that port, less the IPv6 link-local ones, which mean nothing off
  // their own link (the address lookup advertises those on their link). Never a relay address
  // (there are no relays).
  EndpointAddr addr() const;
  // The sockets' own local addresses (wildcards as bound).
  std::vector<asio::ip::udp::endpoint> local_addrs() const;

  // Dials `peer` offering exactly `alpn`; completes once our side of the handshake is done: the
  // peer proved it holds `peer.id` and agreed to `alpn`. The peer checks our key after that; if it
  // refuses us then, the connection closes with its reason and the next stream operation fails
  // with it. With no IP address, asks the address lookup (if any). Several addresses are dialled
  // side by side, IPv6 and IPv4 alternating, each attempt starting 50 ms after the one before (at
  // once when all before it failed); the first to complete its handshake wins and the others are
  // closed. When all fail, the error is the most telling one: the peer's own refusal before "no
  // listener" before a timeout before a local failure. Error: Connect ("no addresses for <id>",
  // "relay addresses are not supported", "connection
  // refused (127.0.0.1:9)", "handshake timed out", "peer refused the ALPN id", "peer key does not
  // match the dialled id", ...).
  asio::awaitable<std::expected<Connection, Error>> connect(EndpointAddr peer, Bytes alpn);
  // The next incoming attempt, oldest first; nullopt once the endpoint is closed (at once after
  // close()). An attempt whose handshake fails before it is taken leaves the queue; one whose
  // handshake completed stays until taken, whatever its peer does meanwhile. At most 256 wait;
  // while that many do, new clients are not answered (they resend their first packet until there
  // is room).
  asio::awaitable<std::optional<Incoming>> accept();
  // Graceful close: every open connection is closed (application code 0, "endpoint closed") and
  // its CONNECTION_CLOSE sent, then the sockets are closed. Pending accepts yield nullopt.
  asio::awaitable<void> close();
  bool is_closed() const;
  // Connections the endpoint still holds, handshaking and closing ones included (read-only).
  std::size_t connection_count() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct detail::EndpointInternals;
  std::shared_ptr<detail::EndpointImpl> impl_;
};

// Collects an endpoint's settings, then binds its sockets.
class EndpointBuilder {
 public:
  EndpointBuilder();
  // Without a key, bind generates a random one.
  EndpointBuilder& secret_key(const SecretKey& secret);
  // The ALPN ids accepted on incoming connections, in order of preference.
  EndpointBuilder& alpns(std::vector<Bytes> ids);
  EndpointBuilder& transport_config(std::shared_ptr<const TransportConfig> config);
  // Removes the bind addresses, among them the defaults "0.0.0.0:0" and "[::]:0" (the first
  // added address also replaces the defaults).
  EndpointBuilder& clear_ip_addrs();
  // Adds a bind address from its text ("127.0.0.1:0", "[::1]:4433"). Error: InvalidArgument.
  std::expected<void, Error> add_ip_addr(std::string_view text);
  EndpointBuilder& add_ip_addr(const asio::ip::udp::endpoint& ep);
  EndpointBuilder& relay(RelayConfig config);
  EndpointBuilder& address_lookup(std::shared_ptr<AddressLookup> lookup);
  // Router port mapping (accepted; this transport never talks to a router).
  EndpointBuilder& port_mapping(bool enabled);

  // Opens one UDP socket per bind address on `ex`'s execution context. The addresses with port 0
  // all get one port number where the system allows it (the defaults: IPv4 and IPv6 on the same
  // port), otherwise a port each. Errors: InvalidArgument when the transport config cannot work
  // (check_transport_config); Bind, e.g. "address already in use (127.0.0.1:4433)". Nothing stays
  // bound on failure.
  asio::awaitable<std::expected<Endpoint, Error>> bind(asio::any_io_executor ex) const;
  std::expected<Endpoint, Error> bind_now(asio::any_io_executor ex) const;

 private:
  std::optional<SecretKey> secret_;
  std::vector<Bytes> alpns_;
  std::shared_ptr<const TransportConfig> config_;
  std::vector<asio::ip::udp::endpoint> bind_addrs_;
  RelayConfig relay_;
  std::shared_ptr<AddressLookup> lookup_;
  bool port_mapping_ = true;
  bool defaults_ = true;  // bind_addrs_ still holds the two wildcard defaults
};

}  // namespace qel::transport
