// What an endpoint keeps resident while it waits for its first packet, and what an open, quiet
// connection keeps. A host binds one endpoint per subnet and a test binds hundreds, so an idle
// endpoint must stay small: its receive buffers come when datagrams do. A host holds a connection
// to every peer, so each must cost little once its handshake is over.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/transport/detail/inject.hpp"
#include "quic_fixture.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::key_of;
using testing::Pool;
using testing::text;
using testing::under_sanitizer;

constexpr long kIdleEndpointLimitKib = 256;
// Per side of a connection.
constexpr long kIdleConnectionLimitKib = 64;

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Accepted connections, appended from the pool's thread.
struct AcceptedList {
  std::mutex m;
  std::vector<Connection> connections;
};

// Waits until `count` connections are accepted and every one of them is settled at both ends: the
// handshakes and their last acknowledgements are over, so what is measured next is idle
// connections. False when that takes longer than any idle loopback connection needs.
bool wait_until_settled(const std::vector<Connection>& dialled, AcceptedList& accepted,
                        std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto all_settled = [](const std::vector<Connection>& cs) {
    return std::all_of(cs.begin(), cs.end(),
                       [](const Connection& c) { return detail::settled(c); });
  };
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(accepted.m);
      if (accepted.connections.size() == count && all_settled(accepted.connections) &&
          all_settled(dialled))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Endpoint bind_idle(Pool& pool, std::uint8_t key) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns({text("idle")}).relay(RelayDisabled{});
  // One socket per address family, as a host binds by default, both on loopback.
  EXPECT_TRUE(b.add_ip_addr("127.0.0.1:0"));
  EXPECT_TRUE(b.add_ip_addr("[::1]:0"));
  auto ep = b.bind_now(pool.ex());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().text);
  return ep ? *ep : Endpoint();
}

TEST(EndpointFootprint, IdleBoundEndpointStaysUnderAQuarterMebibyte) {
  if (under_sanitizer())
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are not the endpoint's";
  Pool pool(1);
  // The first endpoint pays for what a process sets up once (the TLS library, the thread's
  // arena, the context's services); the rest show what one more endpoint costs.
  std::vector<Endpoint> eps{bind_idle(pool, 1)};
  ASSERT_TRUE(eps.front());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  constexpr int kCount = 32;
  const long before = resident_kib();
  for (int i = 0; i < kCount; ++i) {
    eps.push_back(bind_idle(pool, static_cast<std::uint8_t>(2 + i)));
    ASSERT_TRUE(eps.back());
  }
  // Whatever the endpoints start on the executor has run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long per_endpoint = (resident_kib() - before) / kCount;
  EXPECT_LE(per_endpoint, kIdleEndpointLimitKib) << "KiB resident per idle endpoint";
  for (auto& ep : eps)
    pool.run(ep.close());
}

TEST(ConnectionFootprint, IdleConnectionsStayUnderSixtyFourKibibytesPerSide) {
  if (under_sanitizer())
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are not the connection's";
  Pool pool(1);
  // All 301 connections come from one address.
  auto config =
      std::make_shared<TransportConfig>(*testing::quick_config(std::chrono::milliseconds(60000)));
  config->max_incoming_per_address = config->max_incoming_connections;
  auto server = testing::bind_loopback(pool, 1, {text("idle")}, config);
  auto client = testing::bind_loopback(pool, 2, {text("idle")}, config);
  AcceptedList accepted;
  asio::co_spawn(pool.ex(),
                 testing::accept_each(server,
                                      [&](Connection c) -> asio::awaitable<void> {
                                        std::lock_guard lock(accepted.m);
                                        accepted.connections.push_back(std::move(c));
                                        co_return;
                                      }),
                 asio::detached);
  auto dial = [&] {
    return testing::value_of(pool.run(client.connect(server.addr(), text("idle"))), "connect");
  };
  // The first connection pays for what both endpoints set up once (receive buffers, the
  // thread's caches); the rest show what one more costs, both of its sides together.
  std::vector<Connection> dialled{dial()};
  ASSERT_TRUE(wait_until_settled(dialled, accepted, 1));
  constexpr int kCount = 300;
  const long before = resident_kib();
  for (int i = 0; i < kCount; ++i)
    dialled.push_back(dial());
  ASSERT_TRUE(wait_until_settled(dialled, accepted, kCount + 1));
  const long per_side = (resident_kib() - before) / (2 * kCount);
  EXPECT_LE(per_side, kIdleConnectionLimitKib) << "KiB resident per side of an idle connection";
  for (auto& c : dialled)
    EXPECT_FALSE(c.close_reason());
  dialled.clear();
  {
    std::lock_guard lock(accepted.m);
    accepted.connections.clear();
  }
  pool.run(client.close());
  pool.run(server.close());
}

}  // namespace
}  // namespace qel::transport
