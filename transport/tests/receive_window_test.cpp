// Receive windows: a connection's window grows while its reader keeps up, only out of the
// endpoint's pool, and gives the growth back when the connection and its streams are gone;
// credit for bytes that are dropped unread comes back too, so a window never shrinks for good.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "../src/detail/receive_window.hpp"
#include "qel/transport/detail/inject.hpp"
#include "quic_fixture.hpp"

namespace qel::transport {
namespace {

using detail::ReceivePool;
using detail::ReceiveWindow;
using namespace std::chrono_literals;

constexpr ngtcp2_duration kRtt = 10 * NGTCP2_MILLISECONDS;

TEST(ReceiveWindow, GrowsOnlyForAReaderThatKeepsUpAndOnlyOutOfThePool) {
  struct Case {
    const char* name;
    std::uint64_t pool;
    ngtcp2_duration window_read_in;  // how long each whole window takes to read
    int windows;                     // whole windows read
    std::uint64_t want_window;
  };
  const Case cases[] = {
      {"a fast reader doubles its window each time", 1u << 20, kRtt, 3, 64u << 10},
      {"up to the largest window", 1u << 30, kRtt, 12, 1u << 20},
      {"a reader slower than two round trips keeps its window", 1u << 20, 3 * kRtt, 5, 8u << 10},
      {"an empty pool lets no window grow", 0, kRtt, 5, 8u << 10},
      {"a pool with little left gives what it has", 20u << 10, kRtt, 5, 28u << 10},
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<ReceivePool>(c.pool);
    {
      ngtcp2_tstamp now = NGTCP2_SECONDS;
      ReceiveWindow window(pool, 8u << 10, 1u << 20, now);
      for (int i = 0; i < c.windows; ++i) {
        const std::uint64_t size = window.window();
        // Read in two halves; the credit given is what was read plus what the window grew by.
        now += c.window_read_in / 2;
        EXPECT_EQ(window.consumed(size / 2, now, kRtt), size / 2) << c.name;
        now += c.window_read_in / 2;
        const std::uint64_t credit = window.consumed(size - size / 2, now, kRtt);
        EXPECT_EQ(credit, size - size / 2 + (window.window() - size)) << c.name;
      }
      EXPECT_EQ(window.window(), c.want_window) << c.name;
      EXPECT_EQ(pool->available(), c.pool - window.grown()) << c.name;
    }
    EXPECT_EQ(pool->available(), c.pool) << c.name << ": the growth goes back with the window";
  }
}

// A window read in a burst on a fast link (round trips of microseconds) still counts as kept
// up with when it took under a millisecond.
TEST(ReceiveWindow, AWindowReadWithinTheShortestSpanGrowsWhateverTheRoundTrip) {
  auto pool = std::make_shared<ReceivePool>(1u << 20);
  ReceiveWindow window(pool, 8u << 10, 1u << 20, 0);
  EXPECT_EQ(window.consumed(8u << 10, NGTCP2_MILLISECONDS / 2, 10 * NGTCP2_MICROSECONDS),
            16u << 10);
  EXPECT_EQ(window.window(), 16u << 10);
  EXPECT_EQ(window.consumed(16u << 10, 3 * NGTCP2_MILLISECONDS, 10 * NGTCP2_MICROSECONDS),
            16u << 10);
  EXPECT_EQ(window.window(), 16u << 10);
}

// Runs `task` on the pool; past `limit` it closes `c`, which ends the task's waits, and the test
// fails instead of hanging.
template <class T>
T run_within(testing::Pool& pool, asio::awaitable<T> task, Connection c,
             std::chrono::seconds limit = 60s) {
  auto done = asio::co_spawn(pool.io(), std::move(task), asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome within " << limit.count() << " s";
    c.close(1, {});
  }
  return done.get();
}

// Bytes that wait unread grow the window once they fill half of it, so that a stream read after
// others still has room to arrive; the pool still caps the growth.
TEST(ReceiveWindow, HalfAWindowWaitingUnreadGrowsItOutOfThePool) {
  auto pool = std::make_shared<ReceivePool>(48u << 10);
  {
    ReceiveWindow window(pool, 16u << 10, 1u << 20, 0);
    EXPECT_EQ(window.delivered((8u << 10) - 1), 0u);
    EXPECT_EQ(window.delivered(1), 16u << 10) << "half of 16 KiB waits: the window doubles";
    EXPECT_EQ(window.window(), 32u << 10);
    // Read before it reaches half again: no growth.
    EXPECT_EQ(window.consumed(8u << 10, NGTCP2_SECONDS, kRtt), 8u << 10);
    EXPECT_EQ(window.delivered((16u << 10) - 1), 0u);
    EXPECT_EQ(window.delivered(1), 32u << 10);
    EXPECT_EQ(window.window(), 64u << 10);
    EXPECT_EQ(window.delivered(32u << 10), 0u) << "the pool is spent";
    EXPECT_EQ(pool->available(), 0u);
  }
  EXPECT_EQ(pool->available(), 48u << 10);
}

std::shared_ptr<TransportConfig> window_config(std::uint64_t pool) {
  auto config = std::make_shared<TransportConfig>(*testing::quick_config(10s));
  config->initial_connection_receive_window = 64u << 10;
  config->connection_receive_window = 16u << 20;
  config->receive_window_pool = pool;
  return config;
}

// Sends `size` patterned bytes on a fresh stream of `from`; `to` reads them to the end. The
// digest of what arrived, or an empty one when the transfer failed.
std::array<std::uint8_t, 32> send_through(testing::Pool& pool, Connection from, Connection to,
                                          std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto got = run_within(
      pool,
      [](Connection out, Connection in,
         const Bytes& payload) -> asio::awaitable<std::expected<Bytes, Error>> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](Connection c, const Bytes& bytes) -> asio::awaitable<void> {
              auto s = co_await c.open_bi();
              if (!s)
                co_return;
              if (co_await s->first.write_all(bytes))
                (void)s->first.finish();
            }(out, payload),
            asio::detached);
        auto s = co_await in.accept_bi();
        if (!s)
          co_return std::unexpected(s.error());
        co_return co_await s->second.read_to_end(size_t{64} << 20);
      }(from, to, data),
      from);
  EXPECT_TRUE(got) << got.error().debug();
  if (!got)
    return {};
  EXPECT_EQ(got->size(), size);
  return testing::digest(*got) == testing::digest(data) ? testing::digest(data)
                                                        : std::array<std::uint8_t, 32>{};
}

// A connection whose reader keeps up grows its window out of the acceptor's pool; while the pool
// is spent another connection keeps its first window and still carries its data whole; and the
// pool is whole again once the first connection is gone.
TEST(ReceiveWindow, ConnectionsGrowOutOfOneEndpointPoolAndGiveItBack) {
  testing::Pool pool;
  constexpr std::uint64_t kPool = 192u << 10;
  auto config = window_config(kPool);
  auto first = std::make_unique<testing::Linked>(testing::link(pool, config));
  ASSERT_TRUE(first->at_client && first->at_server);
  const Endpoint server = first->server;
  EXPECT_EQ(detail::receive_window(first->at_server), 64u << 10);

  EXPECT_NE(send_through(pool, first->at_client, first->at_server, 8u << 20),
            (std::array<std::uint8_t, 32>{}));
  const std::uint64_t grown = detail::receive_window(first->at_server);
  EXPECT_GT(grown, 64u << 10) << "a reader that keeps up gets a larger window";
  EXPECT_LE(grown, (64u << 10) + kPool);
  EXPECT_EQ(detail::receive_pool_available(server), kPool - (grown - (64u << 10)));

  // A second peer of the same acceptor, after the first has spent what it could of the pool.
  auto second_client = testing::bind_loopback(pool, 3, {testing::text("qel-core/net/0")}, config);
  auto second = pool.run(
      [](Endpoint s, Endpoint c) -> asio::awaitable<std::pair<std::expected<Connection, Error>,
                                                              std::expected<Connection, Error>>> {
        auto ex = co_await asio::this_coro::executor;
        auto accepted = asio::co_spawn(ex, testing::accept_one(s), asio::use_future);
        auto dialled = co_await c.connect(s.addr(), testing::text("qel-core/net/0"));
        auto at_server = co_await testing::value_when_ready(accepted);
        co_return std::make_pair(std::move(dialled), std::move(at_server));
      }(server, second_client));
  ASSERT_TRUE(second.first && second.second);
  const std::uint64_t left = detail::receive_pool_available(server);
  EXPECT_NE(send_through(pool, *second.first, *second.second, 2u << 20),
            (std::array<std::uint8_t, 32>{}));
  EXPECT_LE(detail::receive_window(*second.second), (64u << 10) + left)
      << "the second connection grew by no more than the pool had left";
  EXPECT_EQ(detail::receive_pool_available(server),
            left - (detail::receive_window(*second.second) - (64u << 10)));

  // The first connection goes: its growth comes back once the acceptor has let go of it.
  const std::uint64_t second_growth = detail::receive_window(*second.second) - (64u << 10);
  first->at_client.close(0, {});
  first->at_server = Connection{};
  first->at_client = Connection{};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (detail::receive_pool_available(server) != kPool - second_growth &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(detail::receive_pool_available(server), kPool - second_growth);
}

// A peer that sends on streams and resets them before they are read: the acceptor drops what it
// had received, and gives the connection's credit for it back. Otherwise every such stream
// shrinks the connection's window for good, and after a few the connection carries nothing.
TEST(ReceiveWindow, BytesDroppedByAPeerResetGiveTheirCreditBack) {
  testing::Pool pool;
  auto config = window_config(0);  // no growth: the first window is all there is
  auto l = testing::link(pool, config);
  ASSERT_TRUE(l.at_client && l.at_server);
  auto survived = run_within(
      pool,
      [](Connection out, Connection in) -> asio::awaitable<bool> {
        // The acceptor keeps every receive half: a half let go would stop its stream, and the
        // credit of a stopped stream comes back by another way.
        std::vector<RecvStream> kept;
        const Bytes chunk(48u << 10, 0x42);
        for (int round = 0; round < 20; ++round) {
          auto s = co_await out.open_bi();
          if (!s)
            co_return false;
          if (!co_await s->first.write_all(chunk))
            co_return false;
          auto in_stream = co_await in.accept_bi();
          if (!in_stream)
            co_return false;
          // One byte read: the stream's first bytes are here, and the rest stays unread.
          std::array<std::uint8_t, 1> one{};
          if (!co_await in_stream->second.read_exact(one))
            co_return false;
          (void)s->first.reset(7);
          kept.push_back(std::move(in_stream->second));
        }
        co_return true;
      }(l.at_client, l.at_server),
      l.at_client);
  ASSERT_TRUE(survived);
  EXPECT_NE(send_through(pool, l.at_client, l.at_server, 1u << 20),
            (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace qel::transport
