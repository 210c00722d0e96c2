#pragma once

// Internal: ways into an endpoint's receive path and a connection's keys for the transport's own
// tests and fuzzing.
// Nothing in the daemon uses it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::transport::detail {

// Handles `datagram` as if it had just arrived on the first socket of `ep` from `from`, answers
// included. Returns false when the endpoint has no open socket (closed, or an empty handle).
bool inject_datagram(const Endpoint& ep, const asio::ip::udp::endpoint& from,
                     std::span<const std::uint8_t> datagram);

// A connection id as `ep` issues them, for no connection: a packet for it stands for one of a
// connection the endpoint has forgotten. Empty for an empty handle.
std::vector<std::uint8_t> mint_connection_id(const Endpoint& ep);

// How many incoming handshakes `ep` has forgotten before they completed (timed out, stalled under
// pressure, refused), since it was bound; 0 for an empty handle.
std::size_t handshakes_given_up(const Endpoint& ep);

// What is left of the pool that the receive windows of `ep`'s connections grow out of; 0 for an
// empty handle.
std::uint64_t receive_pool_available(const Endpoint& ep);

// The connection-level receive window a QUIC connection currently gives its peer; 0 for an
// in-memory connection.
std::uint64_t receive_window(const Connection& c);

// Starts a key update on a QUIC connection from this side. False for an in-memory connection, or
// when the connection is closing or its previous update is not yet done.
bool start_key_update(const Connection& c);

// Whether a QUIC connection is done with its handshake on this side for good (the TLS
// session released) and has no packet awaiting the peer's acknowledgement. False for an in-memory
// connection and a closed one.
bool settled(const Connection& c);

}  // namespace qel::transport::detail
