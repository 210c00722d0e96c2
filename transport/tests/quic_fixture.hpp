#pragma once

// Loopback endpoints with short timeouts, and a connection already made between two of them,
// for the tests of the QUIC backend.

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "qel/transport/transport.hpp"
#include "test_util.hpp"

namespace qel::transport::testing {

inline std::shared_ptr<const TransportConfig> quick_config(
    std::chrono::milliseconds idle = std::chrono::milliseconds(5000)) {
  auto c = std::make_shared<TransportConfig>();
  c->max_idle_timeout = idle;
  c->handshake_timeout = std::chrono::milliseconds(3000);
  return c;
}

// A test cannot go on without its endpoint: a failed bind ends it (GoogleTest reports the throw).
inline Endpoint bind_loopback(Pool& pool, std::uint8_t key, std::vector<Bytes> alpns,
                              std::shared_ptr<const TransportConfig> config = quick_config()) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns(std::move(alpns)).transport_config(config).relay(RelayDisabled{});
  if (!b.add_ip_addr("127.0.0.1:0"))
    throw std::runtime_error("loopback address refused");
  auto ep = b.bind_now(pool.ex());
  if (!ep)
    throw std::runtime_error("bind: " + ep.error().debug());
  return *ep;
}

// Two loopback endpoints and an established connection between them, for tests that start from
// a working connection.
struct Linked {
  Endpoint server;
  Endpoint client;
  Connection at_client;  // the dialler's side
  Connection at_server;  // the acceptor's side
};

inline Linked link(Pool& pool, std::shared_ptr<const TransportConfig> config = quick_config()) {
  Linked l;
  l.server = bind_loopback(pool, 1, {text("qel-core/net/0")}, config);
  l.client = bind_loopback(pool, 2, {text("qel-core/net/0")}, config);
  auto both = pool.run(
      [](Endpoint s, Endpoint c) -> asio::awaitable<std::pair<std::expected<Connection, Error>,
                                                              std::expected<Connection, Error>>> {
        auto ex = co_await asio::this_coro::executor;
        auto accepted = asio::co_spawn(ex, accept_one(s), asio::use_future);
        auto dialled = co_await c.connect(s.addr(), text("qel-core/net/0"));
        auto at_server = co_await value_when_ready(accepted);
        co_return std::make_pair(std::move(dialled), std::move(at_server));
      }(l.server, l.client));
  EXPECT_TRUE(both.first) << both.first.error().debug();
  EXPECT_TRUE(both.second) << both.second.error().debug();
  if (both.first)
    l.at_client = *both.first;
  if (both.second)
    l.at_server = *both.second;
  return l;
}

inline std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace qel::transport::testing
