#pragma once

// Internal: a way into an endpoint's receive path for the transport's own tests and fuzzing.
// Nothing in the daemon uses it.

#include <cstdint>
#include <span>

#include <asio/ip/udp.hpp>

#include "qel/transport/endpoint.hpp"

namespace qel::transport::detail {

// Handles `datagram` as if it had just arrived on the first socket of `ep` from `from`, answers
// included. Returns false when the endpoint has no open socket (closed, or an empty handle).
bool inject_datagram(const Endpoint& ep, const asio::ip::udp::endpoint& from,
                     std::span<const std::uint8_t> datagram);

}  // namespace qel::transport::detail
