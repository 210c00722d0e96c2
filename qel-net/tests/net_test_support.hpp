#pragma once

// Identities and loopback connections for the tests and benchmarks of the peer networking and of
// the daemon hosts above it. Benchmarks include it too, so it needs nothing from qel_test_support.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/net/endpoint.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::testing {

// A fixed identity per fill byte, so that a test names its peers by number.
inline identity::Identity identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return identity::Identity::from_secret_bytes(secret);
}

inline std::string hex_of(const identity::Identity& id) {
  return identity::public_key_hex(id.public_key());
}

// `addr` with its first transport address only. A dial to several addresses starts the next
// attempt while a slow first one still runs (as on a busy machine), and the side that accepts may
// then see both connections; a test that counts what the accepting side saw dials one.
inline transport::EndpointAddr first_address(const transport::EndpointAddr& addr) {
  return transport::EndpointAddr(addr.id, {addr.addrs.at(0)});
}

// A loopback endpoint of `id` for `alpns`, without relays, bound from outside `rt`.
inline std::expected<transport::Endpoint, endpoint::EndpointError> bind_loopback(
    const runtime::Runtime& rt, const identity::Identity& id, std::vector<endpoint::Bytes> alpns,
    bool no_mdns = true) {
  return rt.block_on(endpoint::bind_endpoint(id, endpoint::RelayChoice::disabled(), no_mdns,
                                             std::move(alpns),
                                             endpoint::EndpointBindMode::loopback()));
}

// The next connection that completes its handshake on `ep`, as the network host's accept loop
// would take it; an empty connection when the attempt fails on the way.
inline asio::awaitable<transport::Connection> accept_one(transport::Endpoint ep) {
  auto incoming = co_await endpoint::accept_incoming(ep);
  if (!incoming) {
    co_return transport::Connection{};
  }
  auto connecting = co_await incoming->accept();
  if (!connecting) {
    co_return transport::Connection{};
  }
  auto conn = co_await connecting->handshake();
  co_return conn ? *conn : transport::Connection{};
}

}  // namespace qel::testing
