// asio's epoll reactor, inlined into this file through the test's own UDP sockets, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include <asio/detached.hpp>

#include "../src/detail/dial.hpp"
#include "qel/transport/transport.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::accept_one;
using testing::key_of;
using testing::Pool;
using testing::text;

// Limits far from the few milliseconds a dial takes on loopback, so that a dial that waits for
// one stands out even on a busy machine.
std::shared_ptr<const TransportConfig> quick_config() {
  // Only the idle and handshake limits are set here; every other field keeps the default of a
  // fresh TransportConfig, and the result is shared read-only by every endpoint of a test.
  auto c = std::make_shared<TransportConfig>();
  c->max_idle_timeout = std::chrono::milliseconds(30000);
  c->handshake_timeout = std::chrono::milliseconds(20000);
  return c;
}

// Binds an endpoint with the secret key of fill byte `key` and no relay, listening on exactly
// `addrs`. The first address the builder rejects ends the call with that error before anything is
// bound.
std::expected<Endpoint, Error> bind_at(Pool& pool, std::uint8_t key, std::vector<std::string> addrs,
                                       std::vector<Bytes> alpns = {text("x")}) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns(std::move(alpns)).transport_config(quick_config());
  b.relay(RelayDisabled{});
  // Drops whatever addresses the builder starts with, so the endpoint holds sockets only for the
  // ones added below.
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
  // Reads a QUIC variable-length integer: the top two bits of its first byte give its length as 1,
  // 2, 4 or 8 bytes. For the bytes 0x40 0x25 the length is 2 and the value is (0x00 << 8) | 0x25 =
  // 37. It returns false, leaving `p` unchanged, when the integer would run past `n`.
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
  // A first byte with its top bit set starts a long-header packet. The first byte without it
  // starts the short-header packet, which runs to the end of the datagram and is cut off.
  while (off < n && (d[off] & 0x80)) {
    // Skips the first byte and the 4-byte version to reach the destination connection id's length
    // byte.
    std::size_t p = off + 5;
    if (p >= n)
      return off;
    // Skips the length byte and the destination id; the next line does the same for the source id.
    p += 1 + d[p];
    if (p >= n)
      return off;
    p += 1 + d[p];
    std::uint64_t v = 0;
    // Type bits 0 mark an Initial, which carries a token length and a token before its Length
    // field. A truncated packet returns the prefix up to the last whole packet.
    if (((d[off] >> 4) & 3) == 0 && (!varint(p, v) || (p += v) > n))
      return off;
    // Length counts the packet number and payload, so the packet ends `v` bytes after the field.
    // If the field starts at 40 and is two bytes long holding 1200, the next packet starts at 42 +
    // 1200 = 1242.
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
  // Both sockets take ephemeral loopback ports and are non-blocking, so each receive loop in run()
  // drains its socket until the call fails with would-block. The thread starts only after every
  // member is in place.
  ConfirmationEater(asio::io_context& io, asio::ip::udp::endpoint to)
      : front_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        to_(to) {
    front_.non_blocking(true);
    back_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ lets run() leave its loop within one 20 ms poll, so join() does not wait long.
  ~ConfirmationEater() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint addr() const { return front_.local_endpoint(); }
  int eaten() const { return eaten_; }

 private:
  void run() {
    Bytes buf(65536);
    // front_ faces the client and back_ faces the server. The server therefore sees back_'s
    // address as its peer.
    pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
    std::optional<asio::ip::udp::endpoint> client;
    while (!stop_) {
      // The short timeout bounds how long a stop request goes unnoticed.
      if (::poll(fds, 2, 20) <= 0)
        continue;
      std::error_code ec;
      asio::ip::udp::endpoint from;
      for (;;) {
        auto n = front_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec)
          break;
        // The client's address is taken from whatever last reached front_. Until something has,
        // the server's answers have nowhere to go and are dropped.
        client = from;
        back_.send_to(asio::buffer(buf.data(), n), to_, 0, ec);
      }
      for (;;) {
        auto n = back_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec)
          break;
        // A datagram that is all 1-RTT gives keep == 0. It is counted as eaten and not forwarded
        // at all.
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
  // stop_ and eaten_ are atomic because the test thread writes stop_ and reads eaten_ while the
  // relay thread runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> eaten_{0};
  std::thread thread_;
};

// Every client datagram reaches the server, so its 1-RTT stream data gets there. The client gets
// nothing the server sends in 1-RTT, so connect must finish without HANDSHAKE_DONE, and the write
// must finish without any acknowledgment.
TEST(QuicDial, ConnectionIsHandedOutBeforeTheServerConfirmsAndItsFirstDataArrives) {
  Pool pool;
  auto server = bind_at(pool, 1, {"127.0.0.1:0"});
  auto client = bind_at(pool, 2, {"127.0.0.1:0"});
  ASSERT_TRUE(server && client);
  // The relay's sockets sit on the pool's io_context but are used only synchronously, from the
  // relay's own thread.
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
  // The server's id is dialled only at the relay's address, so every datagram of the connection
  // crosses the relay.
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
        // The peer's identity comes from the handshake, which passed through the relay intact.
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
  // received.get() blocks until the server's read_to_end returns, which needs the client's FIN to
  // have crossed the relay.
  EXPECT_EQ(received.get(), "first frame");
  // The server's confirmation was sent and held back (it may leave after the data arrived).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (relay.eaten() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(relay.eaten(), 0);
}

TEST(QuicDial, RefusalAfterTheDiallersHandshakeSurfacesOnTheNextStreamOperation) {
  Pool pool;
  auto server = bind_at(pool, 1, {"127.0.0.1:0"});
  auto client = bind_at(pool, 2, {"127.0.0.1:0"});
  ASSERT_TRUE(server && client);
  // The flag is shared through a shared_ptr so that it lives as long as both coroutines that hold
  // a copy.
  auto dialled = std::make_shared<std::atomic<bool>>(false);
  // The acceptor holds the attempt until the dialler has its connection, then refuses it.
  auto refused = asio::co_spawn(
      pool.ex(),
      [](Endpoint s, std::shared_ptr<std::atomic<bool>> go) -> asio::awaitable<bool> {
        auto inc = co_await s.accept();
        if (!inc)
          co_return false;
        // Polls every millisecond: the attempt stays pending while the dialler completes its own
        // side of the handshake.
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
        // The refusal may arrive before the stream is opened or while it is read: either
        // operation is the next one, and it fails the same way.
        auto st = co_await conn->open_bi();
        if (!st) {
          // closed() supplies the connection's own close reason, which is compared alongside the
          // stream error.
          auto why = co_await conn->closed();
          co_return st.error().debug() + " / " + why.display();
        }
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

// Dereferences the parse result unchecked. It is called only with literals that parse.
asio::ip::udp::endpoint ep(const char* text) {
  return *parse_socket_addr(text);
}

// Duplicates keep their first place, IPv6 goes first, and the families take turns until one runs
// out. For "families alternate", the IPv6 list [a6, b6] and the IPv4 list [a4, b4, c4] give a6,
// a4, b6, b4, c4, with the leftover c4 at the end.
TEST(DialOrder, AlternatesFamiliesFromIpv6AndDialsEachAddressOnce) {
  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> given;
    std::vector<asio::ip::udp::endpoint> want;
  };
  const auto a4 = ep("127.0.0.1:1"), b4 = ep("127.0.0.2:1"), c4 = ep("127.0.0.3:1");
  const auto a6 = ep("[::1]:1"), b6 = ep("[::1]:2");
  const Case cases[] = {
      {"empty", {}, {}},
      {"IPv4 only keeps its order", {b4, a4, c4}, {b4, a4, c4}},
      {"IPv6 leads", {a4, b4, a6}, {a6, a4, b4}},
      {"families alternate", {a4, b4, c4, a6, b6}, {a6, a4, b6, b4, c4}},
      {"duplicates once", {a4, a6, a4, a6}, {a6, a4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::dial_order(c.given), c.want) << c.name;
}

TEST(DialFailure, ThePeersOwnAnswerOutranksNoListenerOutranksSilenceOutranksLocal) {
  using K = detail::DialFailure::Kind;
  struct Case {
    std::vector<detail::DialFailure> seen;
    const char* want;
  };
  const Case cases[] = {
      {{{K::Unreachable, "connection refused (127.0.0.1:9)"},
        {K::Answered, "transport error: peer refused the connection"}},
       "transport error: peer refused the connection"},
      {{{K::Answered, "peer refused the ALPN id"},
        {K::Unreachable, "connection refused ([::1]:9)"}},
       "peer refused the ALPN id"},
      {{{K::TimedOut, "handshake timed out"}, {K::Unreachable, "connection refused ([::1]:9)"}},
       "connection refused ([::1]:9)"},
      {{{K::Local, "no socket for the address family of [::1]:9"},
        {K::TimedOut, "handshake timed out"}},
       "handshake timed out"},
      {{{K::Unreachable, "connection refused (127.0.0.1:9)"},
        {K::Unreachable, "connection refused (127.0.0.2:9)"}},
       "connection refused (127.0.0.1:9)"},
  };
  for (const auto& c : cases) {
    // best starts empty, so the first failure always fills it and the ASSERT below can hold.
    std::optional<detail::DialFailure> best;
    for (const auto& f : c.seen)
      detail::keep_most_telling(best, f);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->text, c.want);
  }
}

// A bound UDP socket that never answers: an address whose datagrams vanish.
struct Blackhole {
  // The port is bound but never read. The host therefore sends no refusal, and datagrams to it
  // just go unanswered.
  Blackhole(asio::io_context& io, const char* bind) : sock(io, ep(bind)) {}
  asio::ip::udp::endpoint addr() const { return sock.local_endpoint(); }
  asio::ip::udp::socket sock;
};

// Waits until `ep` holds no connection (closing ones linger briefly); true when it got there.
bool drained(const Endpoint& ep) {
  // Polls every 10 ms for up to 10 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ep.connection_count() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ep.connection_count() == 0;
}

// Holds every connection until its peer closes it.
asio::awaitable<void> accept_forever(Endpoint ep) {
  // Each accepted connection is held until its peer closes it, so the server side never ends a
  // dial on its own.
  co_await testing::accept_each(std::move(ep), [](Connection conn) -> asio::awaitable<void> {
    (void)co_await conn.closed();
  });
}

TEST(QuicDial, EveryAddressIsDialledAndTheFirstHandshakeWins) {
  Pool pool(3);
  auto server = bind_at(pool, 1, {"127.0.0.1:0", "127.0.0.2:0", "[::1]:0"});
  ASSERT_TRUE(server) << server.error().debug();
  auto client = bind_at(pool, 2, {"127.0.0.1:0", "[::1]:0"});
  ASSERT_TRUE(client) << client.error().debug();
  asio::co_spawn(pool.ex(), accept_forever(*server), asio::detached);
  // local_addrs() keeps the order the addresses were added in, which the indices below rely on.
  const auto live = server->local_addrs();  // 127.0.0.1, 127.0.0.2, [::1]
  Blackhole hole4(pool.io(), "127.0.0.1:0"), hole6(pool.io(), "[::1]:0");
  // Addresses where nothing listens. The failure test below expects them to be reported as
  // "connection refused (address)".
  const testing::ClosedPort closed4_port(pool.io(), ep("127.0.0.1:0")),
      closed6_port(pool.io(), ep("[::1]:0"));
  const auto closed4 = closed4_port.addr();
  const auto closed6 = closed6_port.addr();

  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> addrs;
    std::vector<asio::ip::udp::endpoint> winners;  // any of these may answer first
  };
  const Case cases[] = {
      {"a silent IPv6 address before a live IPv4 one", {hole6.addr(), live[0]}, {live[0]}},
      {"a closed IPv6 port before a live IPv4 one", {closed6, live[1]}, {live[1]}},
      {"silent and closed addresses of both families around a live one",
       {hole4.addr(), closed4, hole6.addr(), closed6, live[2]},
       {live[2]}},
      {"several live addresses", {live[0], live[1], live[2]}, {live[0], live[1], live[2]}},
  };
  for (const auto& c : cases) {
    EndpointAddr to(server->id());
    for (const auto& a : c.addrs)
      to.add(a);
    auto started = std::chrono::steady_clock::now();
    // pool.run blocks until the dial completes, so `took` is the whole dial, losing attempts
    // included.
    auto conn = pool.run(client->connect(to, text("x")));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().text;
    auto paths = conn->paths();
    // A single path shows that the losing attempts did not add paths to the winning connection.
    ASSERT_EQ(paths.size(), 1u) << c.name;
    auto* remote = std::get_if<asio::ip::udp::endpoint>(&paths.front().remote);
    ASSERT_NE(remote, nullptr) << c.name;
    EXPECT_NE(std::find(c.winners.begin(), c.winners.end(), *remote), c.winners.end())
        << c.name << ": won by " << to_string(*remote);
    // The other attempts are gone: only the winner is held.
    EXPECT_EQ(client->connection_count(), 1u) << c.name;
    // A dead address does not make the dial wait for its handshake timeout (20 s).
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    // Closing and then draining makes each case start with no connection held, which the count
    // check above relies on.
    conn->close(0, {});
    ASSERT_TRUE(drained(*client)) << c.name;
  }
}

TEST(QuicDial, WhenEveryAddressFailsTheMostTellingFailureIsReported) {
  Pool pool(3);
  auto server = bind_at(pool, 1, {"127.0.0.1:0", "[::1]:0"});
  ASSERT_TRUE(server) << server.error().debug();
  auto other = bind_at(pool, 3, {"127.0.0.2:0"});
  ASSERT_TRUE(other) << other.error().debug();
  EndpointBuilder b;
  // A 400 ms handshake limit lets silent addresses fail quickly, so the cases finish fast.
  auto brief = std::make_shared<TransportConfig>();
  brief->handshake_timeout = std::chrono::milliseconds(400);
  b.secret_key(key_of(2)).alpns({text("x")}).transport_config(brief).relay(RelayDisabled{});
  b.clear_ip_addrs();
  // With only an IPv4 socket, any IPv6 target fails locally with "no socket for the address
  // family".
  ASSERT_TRUE(b.add_ip_addr("127.0.0.1:0"));
  auto v4_only = b.bind_now(pool.ex());
  ASSERT_TRUE(v4_only) << v4_only.error().debug();
  asio::co_spawn(pool.ex(), accept_forever(*server), asio::detached);
  asio::co_spawn(pool.ex(), accept_forever(*other), asio::detached);
  Blackhole hole(pool.io(), "127.0.0.1:0");
  const testing::ClosedPort closed_port(pool.io(), ep("127.0.0.1:0"));
  const auto closed = closed_port.addr();
  const auto closed_text = "connection refused (" + to_string(closed) + ")";
  // Index 1 is [::1], in the order the server's addresses were added.
  const auto v6_server = server->local_addrs()[1];
  // `other` is a real endpoint at an address the dialled id does not live at.
  const auto wrong_peer = other->local_addrs()[0];

  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> addrs;
    Bytes alpn;
    std::string want;
  };
  const Case cases[] = {
      {"no listener beats silence", {hole.addr(), closed}, text("x"), closed_text},
      {"silence beats a local failure", {v6_server, hole.addr()}, text("x"), "handshake timed out"},
      {"another key at the address beats no listener",
       {closed, wrong_peer},
       text("x"),
       "peer key does not match the dialled id"},
      {"the peer's refusal of the ALPN id beats no listener",
       {closed, server->local_addrs()[0]},
       text("z"),
       "ALPN"},
      {"a local failure alone", {v6_server}, text("x"), "no socket for the address family"},
  };
  for (const auto& c : cases) {
    EndpointAddr to(server->id());
    for (const auto& a : c.addrs)
      to.add(a);
    // The server offers only "x", so dialling with "z" draws the peer's ALPN refusal.
    auto r = pool.run(v4_only->connect(to, c.alpn));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Error::Kind::Connect) << c.name;
    // Only a substring is checked, because the reported text carries addresses and other detail
    // around the expected part.
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << c.name << ": " << r.error().text;
    // Failed attempts leave nothing behind once their close has been sent.
    ASSERT_TRUE(drained(*v4_only)) << c.name;
  }
}

}  // namespace
}  // namespace qel::transport
