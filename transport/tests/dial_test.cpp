// asio's epoll reactor, inlined into this file through the test's own UDP sockets, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include <asio/detached.hpp>

#include "qel/transport/transport.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::accept_one;
using testing::key_of;
using testing::Pool;
using testing::text;

std::shared_ptr<const TransportConfig> quick_config() {
  auto c = std::make_shared<TransportConfig>();
  c->max_idle_timeout = std::chrono::milliseconds(5000);
  c->handshake_timeout = std::chrono::milliseconds(3000);
  return c;
}

std::expected<Endpoint, Error> bind_at(Pool& pool, std::uint8_t key, std::vector<std::string> addrs,
                                       std::vector<Bytes> alpns = {text("x")}) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns(std::move(alpns)).transport_config(quick_config());
  b.relay(RelayDisabled{});
  b.clear_ip_addrs();
  for (const auto& a : addrs) {
    if (auto ok = b.add_ip_addr(a); !ok)
      return std::unexpected(ok.error());
  }
  return b.bind_now(pool.ex());
}

// The length of the long-header packets at the front of a datagram: what is left once the
// short-header (1-RTT) packet that may be coalesced behind them is cut off.
std::size_t long_header_prefix(const std::uint8_t* d, std::size_t n) {
  auto varint = [&](std::size_t& p, std::uint64_t& v) {
    if (p >= n)
      return false;
    std::size_t len = std::size_t{1} << (d[p] >> 6);
    if (p + len > n)
      return false;
    v = d[p] & 0x3f;
    for (std::size_t i = 1; i < len; ++i)
      v = (v << 8) | d[p + i];
    p += len;
    return true;
  };
  std::size_t off = 0;
  while (off < n && (d[off] & 0x80)) {
    std::size_t p = off + 5;
    if (p >= n)
      return off;
    p += 1 + d[p];
    if (p >= n)
      return off;
    p += 1 + d[p];
    std::uint64_t v = 0;
    if (((d[off] >> 4) & 3) == 0 && (!varint(p, v) || (p += v) > n))
      return off;
    if (!varint(p, v) || p + v > n)
      return off;
    off = p + v;
  }
  return off;
}

// A loopback relay in front of `to` that passes the client's datagrams unchanged and only the
// long-header packets of the server's: the server's 1-RTT packets, with its HANDSHAKE_DONE and
// everything it sends on streams, never reach the client.
class ConfirmationEater {
 public:
  ConfirmationEater(asio::io_context& io, asio::ip::udp::endpoint to)
      : front_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        to_(to) {
    front_.non_blocking(true);
    back_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~ConfirmationEater() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint addr() const { return front_.local_endpoint(); }
  int eaten() const { return eaten_; }

 private:
  void run() {
    Bytes buf(65536);
    pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
    std::optional<asio::ip::udp::endpoint> client;
    while (!stop_) {
      if (::poll(fds, 2, 20) <= 0)
        continue;
      std::error_code ec;
      asio::ip::udp::endpoint from;
      for (;;) {
        auto n = front_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec)
          break;
        client = from;
        back_.send_to(asio::buffer(buf.data(), n), to_, 0, ec);
      }
      for (;;) {
        auto n = back_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec)
          break;
        auto keep = long_header_prefix(buf.data(), n);
        if (keep < n)
          ++eaten_;
        if (keep > 0 && client)
          front_.send_to(asio::buffer(buf.data(), keep), *client, 0, ec);
      }
    }
  }

  asio::ip::udp::socket front_, back_;
  asio::ip::udp::endpoint to_;
  std::atomic<bool> stop_{false};
  std::atomic<int> eaten_{0};
  std::thread thread_;
};

TEST(QuicDial, ConnectionIsHandedOutBeforeTheServerConfirmsAndItsFirstDataArrives) {
  Pool pool;
  auto server = bind_at(pool, 1, {"127.0.0.1:0"});
  auto client = bind_at(pool, 2, {"127.0.0.1:0"});
  ASSERT_TRUE(server && client);
  ConfirmationEater relay(pool.io(), server->local_addrs().front());
  auto received = asio::co_spawn(
      pool.ex(),
      [](Endpoint s) -> asio::awaitable<std::string> {
        auto conn = co_await accept_one(s);
        if (!conn)
          co_return "accept: " + conn.error().text;
        auto st = co_await conn->accept_bi();
        if (!st)
          co_return "accept_bi: " + st.error().text;
        auto got = co_await st->second.read_to_end(1024);
        if (!got)
          co_return "read: " + got.error().text;
        co_return std::string(got->begin(), got->end());
      }(*server),
      asio::use_future);
  EndpointAddr via_relay(server->id());
  via_relay.add(relay.addr());
  // The connection is kept until the server has read: releasing it would drop what is unsent.
  Connection kept;
  auto sent =
      pool.run([](Endpoint c, EndpointAddr to, Connection& keep) -> asio::awaitable<std::string> {
        auto conn = co_await c.connect(to, text("x"));
        if (!conn)
          co_return "connect: " + conn.error().text;
        keep = *conn;
        if (conn->remote_id() != public_key_of(key_of(1)))
          co_return "wrong peer";
        auto st = co_await conn->open_bi();
        if (!st)
          co_return "open: " + st.error().text;
        if (!co_await st->first.write_all(text("first frame")) || !st->first.finish())
          co_return "write failed";
        co_return "sent";
      }(*client, via_relay, kept));
  EXPECT_EQ(sent, "sent");
  EXPECT_EQ(received.get(), "first frame");
  EXPECT_GT(relay.eaten(), 0);
}

TEST(QuicDial, RefusalAfterTheDiallersHandshakeSurfacesOnTheNextStreamOperation) {
  Pool pool;
  auto server = bind_at(pool, 1, {"127.0.0.1:0"});
  auto client = bind_at(pool, 2, {"127.0.0.1:0"});
  ASSERT_TRUE(server && client);
  auto dialled = std::make_shared<std::atomic<bool>>(false);
  // The acceptor holds the attempt until the dialler has its connection, then refuses it.
  auto refused = asio::co_spawn(
      pool.ex(),
      [](Endpoint s, std::shared_ptr<std::atomic<bool>> go) -> asio::awaitable<bool> {
        auto inc = co_await s.accept();
        if (!inc)
          co_return false;
        while (!*go)
          co_await testing::sleep_for(std::chrono::milliseconds(1));
        inc->refuse();
        co_return true;
      }(*server, dialled),
      asio::use_future);
  auto outcome =
      pool.run([](Endpoint c, EndpointAddr to,
                  std::shared_ptr<std::atomic<bool>> go) -> asio::awaitable<std::string> {
        auto conn = co_await c.connect(to, text("x"));
        *go = true;
        if (!conn)
          co_return "connect: " + conn.error().text;
        auto st = co_await conn->open_bi();
        if (!st)
          co_return "open: " + st.error().debug();
        (void)co_await st->first.write_all(text("hello"));
        Bytes one(1);
        auto r = co_await st->second.read_exact(one);
        if (r)
          co_return "read succeeded";
        auto why = co_await conn->closed();
        co_return r.error().debug() + " / " + why.display();
      }(*client, server->addr(), dialled));
  EXPECT_TRUE(refused.get());
  EXPECT_EQ(outcome,
            "ConnectionLost(\"connection lost: transport error: peer refused the connection\") / "
            "transport error: peer refused the connection");
}

}  // namespace
}  // namespace qel::transport
