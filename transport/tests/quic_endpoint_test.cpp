// asio's epoll reactor, inlined into this file through the test's own UDP socket, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <poll.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <asio/detached.hpp>

#include "qel/transport/detail/inject.hpp"
#include "qel/transport/transport.hpp"
#include "quic_fixture.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::accept_one;
using testing::bind_loopback;
using testing::digest;
using testing::key_of;
using testing::link;
using testing::Linked;
using testing::Pool;
using testing::text;

TEST(QuicEndpoint, ConnectsAndExchangesBothWays) {
  Pool pool;
  auto listener = bind_loopback(pool, 1, {text("qel-core/net/0"), text("qel-core/pair/0")});
  auto dialer = bind_loopback(pool, 2, {text("qel-core/pair/0")});
  auto result = pool.run([](Endpoint server, Endpoint client) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // The acceptor's result travels through the future, not through a local of this frame, which
    // may be gone by the time the acceptor finishes.
    auto accepted = asio::co_spawn(ex, accept_one(server), asio::use_future);
    auto conn = co_await client.connect(server.addr(), text("qel-core/pair/0"));
    if (!conn)
      co_return "connect: " + conn.error().debug();
    auto opened = co_await conn->open_bi();
    if (!opened)
      co_return "open: " + opened.error().debug();
    auto [send, recv] = *opened;
    if (!co_await send.write_all(text("hello")))
      co_return "write";
    auto got_conn = co_await testing::value_when_ready(accepted);
    if (!got_conn)
      co_return "accept: " + got_conn.error().debug();
    auto sconn = *got_conn;
    auto in = co_await sconn.accept_bi();
    if (!in)
      co_return "accept_bi: " + in.error().debug();
    auto [ssend, srecv] = *in;
    Bytes got(5);
    if (auto r = co_await srecv.read_exact(got); !r)
      co_return "read: " + r.error().debug();
    if (!co_await ssend.write_all(text("world")))
      co_return "write back";
    (void)ssend.finish();
    auto back = co_await recv.read_to_end(100);
    if (!back)
      co_return "read back: " + back.error().debug();
    std::string out =
        std::string(got.begin(), got.end()) + " " + std::string(back->begin(), back->end());
    out += sconn.remote_id() == client.id() ? " ids-ok" : " ids-bad";
    out += conn->remote_id() == server.id() ? " ids-ok" : " ids-bad";
    auto alpn = sconn.alpn();
    out += " " + std::string(alpn.begin(), alpn.end());
    co_return out;
  }(listener, dialer));
  EXPECT_EQ(result, "hello world ids-ok ids-ok qel-core/pair/0");
}

TEST(QuicEndpoint, LoopbackAddressesCarryTheRealPorts) {
  Pool pool;
  EndpointBuilder b;
  b.secret_key(key_of(9)).alpns({text("x")}).relay(RelayDisabled{});
  b.clear_ip_addrs();
  ASSERT_TRUE(b.add_ip_addr("127.0.0.1:0"));
  ASSERT_TRUE(b.add_ip_addr("[::1]:0"));
  auto one = b.bind_now(pool.ex());
  auto two = b.bind_now(pool.ex());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->id(), public_key_of(key_of(9)));
  auto addrs = one->addr().ip_addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(addrs[1].address(), asio::ip::make_address("::1"));
  EXPECT_NE(addrs[0].port(), 0);
  EXPECT_NE(addrs[0].port(), two->addr().ip_addrs()[0].port());
  EXPECT_TRUE(one->addr().relay_urls().empty());
}

// The addresses that leave their port to the system answer on one port number, so that the one
// SRV record a DNS-SD client resolves serves both families; where the system cannot give them one
// (a wildcard already holds the port of the loopback address after it), each still binds.
TEST(QuicEndpoint, PortZeroAddressesShareOnePortWhereTheSystemAllows) {
  Pool pool;
  struct Case {
    const char* name;
    std::vector<std::string> binds;  // empty: the builder's defaults
    bool shared;
  };
  const Case cases[] = {
      {"defaults", {}, true},
      {"loopback of both families", {"127.0.0.1:0", "[::1]:0"}, true},
      {"a wildcard and its own loopback", {"0.0.0.0:0", "127.0.0.1:0"}, false},
  };
  for (const auto& c : cases) {
    EndpointBuilder b;
    b.alpns({text("x")}).relay(RelayDisabled{});
    if (!c.binds.empty()) {
      b.clear_ip_addrs();
      for (const auto& bind : c.binds) {
        ASSERT_TRUE(b.add_ip_addr(bind)) << bind;
      }
    }
    auto ep = b.bind_now(pool.ex());
    ASSERT_TRUE(ep) << c.name << ": " << ep.error().display();
    const auto locals = ep->local_addrs();
    ASSERT_EQ(locals.size(), 2u) << c.name;
    EXPECT_NE(locals[0].port(), 0) << c.name;
    EXPECT_NE(locals[1].port(), 0) << c.name;
    EXPECT_EQ(locals[0].port() == locals[1].port(), c.shared)
        << c.name << ": " << locals[0].port() << " and " << locals[1].port();
  }
}

TEST(QuicEndpoint, BindingATakenPortFailsWithAReadableText) {
  Pool pool;
  auto first = bind_loopback(pool, 1, {text("x")});
  auto port = first.addr().ip_addrs().at(0).port();
  EndpointBuilder b;
  b.alpns({text("x")});
  ASSERT_TRUE(b.add_ip_addr("127.0.0.1:" + std::to_string(port)));
  auto second = b.bind_now(pool.ex());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Error::Kind::Bind);
  EXPECT_NE(second.error().text.find("(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos)
      << second.error().text;
  EXPECT_NE(second.error().text.find("in use"), std::string::npos) << second.error().text;
}

// Settings with which no connection could work are refused at bind, the error naming the field
// and its value; settings at the edge of what works bind.
TEST(QuicEndpoint, BindRefusesTransportConfigsThatCannotWork) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    void (*change)(TransportConfig&);
    const char* want;  // part of the error text; nullptr: binds
  };
  const Case cases[] = {
      {"defaults", [](TransportConfig&) {}, nullptr},
      {"zero stream window", [](TransportConfig& c) { c.stream_receive_window = 0; },
       "stream_receive_window is 0"},
      {"zero connection window", [](TransportConfig& c) { c.connection_receive_window = 0; },
       "connection_receive_window is 0"},
      {"zero stream limit", [](TransportConfig& c) { c.max_concurrent_bidi_streams = 0; },
       "max_concurrent_bidi_streams is 0"},
      {"zero connection limit", [](TransportConfig& c) { c.max_incoming_connections = 0; },
       "max_incoming_connections is 0"},
      {"zero connections per address", [](TransportConfig& c) { c.max_incoming_per_address = 0; },
       "max_incoming_per_address is 0"},
      {"zero idle timeout", [](TransportConfig& c) { c.max_idle_timeout = milliseconds(0); },
       "max_idle_timeout is 0 ms"},
      {"negative idle timeout", [](TransportConfig& c) { c.max_idle_timeout = milliseconds(-1); },
       "max_idle_timeout is -1 ms"},
      {"zero handshake timeout", [](TransportConfig& c) { c.handshake_timeout = milliseconds(0); },
       "handshake_timeout is 0 ms"},
      {"negative keep-alive", [](TransportConfig& c) { c.keep_alive_interval = milliseconds(-5); },
       "keep_alive_interval is -5 ms"},
      {"keep-alive as long as the idle timeout",
       [](TransportConfig& c) {
         c.max_idle_timeout = milliseconds(15000);
         c.keep_alive_interval = milliseconds(15000);
       },
       "keep_alive_interval (15000 ms) is not shorter than max_idle_timeout (15000 ms)"},
      {"keep-alive longer than the idle timeout",
       [](TransportConfig& c) {
         c.max_idle_timeout = milliseconds(1000);
         c.keep_alive_interval = milliseconds(60000);
       },
       "keep_alive_interval (60000 ms) is not shorter than max_idle_timeout (1000 ms)"},
      {"idle timeout past the clock",
       [](TransportConfig& c) { c.max_idle_timeout = milliseconds::max(); }, "max_idle_timeout is"},
      {"window past QUIC's integers",
       [](TransportConfig& c) { c.connection_receive_window = std::uint64_t{1} << 62; },
       "connection_receive_window is 4611686018427387904"},
      {"stream limit past QUIC's",
       [](TransportConfig& c) { c.max_concurrent_bidi_streams = (std::uint64_t{1} << 60) + 1; },
       "max_concurrent_bidi_streams is 1152921504606846977"},
      {"keep-alive just shorter than the idle timeout",
       [](TransportConfig& c) {
         c.max_idle_timeout = milliseconds(1000);
         c.keep_alive_interval = milliseconds(999);
       },
       nullptr},
      {"one-byte windows and one stream",
       [](TransportConfig& c) {
         c.stream_receive_window = 1;
         c.connection_receive_window = 1;
         c.max_concurrent_bidi_streams = 1;
       },
       nullptr},
      {"stream window above the connection window",
       [](TransportConfig& c) { c.stream_receive_window = c.connection_receive_window * 2; },
       nullptr},
      {"largest values QUIC carries",
       [](TransportConfig& c) {
         c.stream_receive_window = (std::uint64_t{1} << 62) - 1;
         c.connection_receive_window = (std::uint64_t{1} << 62) - 1;
         c.max_concurrent_bidi_streams = std::uint64_t{1} << 60;
       },
       nullptr},
      {"handshake timeout above the idle timeout",
       [](TransportConfig& c) {
         c.max_idle_timeout = milliseconds(2000);
         c.handshake_timeout = milliseconds(60000);
       },
       nullptr},
  };
  Pool pool;
  for (const auto& c : cases) {
    auto config = std::make_shared<TransportConfig>();
    c.change(*config);
    EndpointBuilder b;
    b.alpns({text("x")}).transport_config(config).relay(RelayDisabled{});
    ASSERT_TRUE(b.add_ip_addr("127.0.0.1:0"));
    auto ep = b.bind_now(pool.ex());
    auto bound = pool.run(b.bind(pool.ex()));
    if (c.want == nullptr) {
      EXPECT_TRUE(ep) << c.name << ": " << ep.error().debug();
      EXPECT_TRUE(bound) << c.name << ": " << bound.error().debug();
      EXPECT_TRUE(check_transport_config(*config)) << c.name;
      continue;
    }
    ASSERT_FALSE(ep) << c.name;
    EXPECT_EQ(ep.error().kind, Error::Kind::InvalidArgument) << c.name;
    EXPECT_TRUE(ep.error().text.starts_with("transport config: "))
        << c.name << ": " << ep.error().text;
    EXPECT_NE(ep.error().text.find(c.want), std::string::npos) << c.name << ": " << ep.error().text;
    // The builder's other path refuses it alike.
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error(), ep.error()) << c.name;
  }
}

// Configs at the edge of what check_transport_config lets through carry data both ways: tiny
// windows (every byte waits for credit), a stream window the connection window caps, and the
// largest values QUIC can carry.
TEST(QuicEndpoint, EdgeTransportConfigsStillCarryData) {
  struct Case {
    const char* name;
    std::uint64_t stream_window;
    std::uint64_t connection_window;
    std::uint64_t streams;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"one-byte windows, one stream", 1, 1, 1, 300},
      {"stream window above the connection window", 1u << 20, 16u << 10, 128, 1u << 20},
      {"largest windows and stream limit QUIC carries", (std::uint64_t{1} << 62) - 1,
       (std::uint64_t{1} << 62) - 1, std::uint64_t{1} << 60, 1u << 20},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<TransportConfig>(*testing::quick_config());
    config->stream_receive_window = c.stream_window;
    config->connection_receive_window = c.connection_window;
    config->max_concurrent_bidi_streams = c.streams;
    Pool pool;
    auto l = link(pool, config);
    ASSERT_TRUE(l.at_client && l.at_server) << c.name;
    Bytes data(c.bytes);
    randombytes_buf(data.data(), data.size());
    auto echoed = pool.run([](Linked& t, const Bytes& payload) -> asio::awaitable<Bytes> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](Connection server) -> asio::awaitable<void> {
            auto in = co_await server.accept_bi();
            if (!in)
              co_return;
            auto all = co_await in->second.read_to_end(8u << 20);
            if (!all)
              co_return;
            (void)co_await in->first.write_all(*all);
            (void)in->first.finish();
          }(t.at_server),
          asio::detached);
      auto [send, recv] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
      if (!co_await send.write_all(payload))
        co_return Bytes{};
      (void)send.finish();
      co_return testing::value_of(co_await recv.read_to_end(8u << 20), "read back");
    }(l, data));
    EXPECT_EQ(echoed, data) << c.name;
  }
}

TEST(QuicEndpoint, DialFailuresNameTheirCause) {
  std::vector<std::string> server_side;
  std::mutex m;
  Pool pool;
  auto server = bind_loopback(pool, 1, {text("qel-core/net/0"), text("qel-core/pair/0")});
  // Its handshake limit is far from the moment each of these fails, even on a busy machine.
  auto patient = std::make_shared<TransportConfig>();
  patient->max_idle_timeout = std::chrono::seconds(30);
  patient->handshake_timeout = std::chrono::seconds(20);
  auto client = bind_loopback(pool, 2, {text("qel-core/pair/0")}, patient);
  // Accept whatever comes so that refusals come from the handshake, not from a missing accept.
  asio::co_spawn(
      pool.ex(),
      [](Endpoint s, std::vector<std::string>& out, std::mutex& mu) -> asio::awaitable<void> {
        for (;;) {
          auto inc = co_await s.accept();
          if (!inc)
            co_return;
          auto connecting = co_await inc->accept();
          std::string result = "not accepted";
          if (connecting) {
            auto conn = co_await connecting->handshake();
            result = conn ? "ok" : conn.error().text;
          }
          std::lock_guard lock(mu);
          out.push_back(result);
        }
      }(server, server_side, m),
      asio::detached);

  const testing::ClosedPort unused_port(
      pool.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EndpointAddr dead_addr(public_key_of(key_of(3)));
  dead_addr.add(unused_port.addr());

  struct Case {
    const char* name;
    EndpointAddr to;
    Bytes alpn;
    const char* want;  // part of the error text
  };
  EndpointAddr wrong_id = server.addr();
  wrong_id.id = public_key_of(key_of(7));
  EndpointAddr relay_only(server.id());
  relay_only.add(RelayUrl{"https://relay.example/"});
  const Case cases[] = {
      {"ALPN id the listener does not accept", server.addr(), text("qel-core/pair-meet/0"), "ALPN"},
      {"no ALPN id", server.addr(), Bytes{}, "no ALPN id"},
      {"id that is not the listener's key", wrong_id, text("qel-core/pair/0"),
       "peer key does not match the dialled id"},
      {"no addresses at all", EndpointAddr(server.id()), text("qel-core/pair/0"), "no addresses"},
      {"relay address only", relay_only, text("qel-core/pair/0"),
       "relay addresses are not supported"},
      {"nobody listening", dead_addr, text("qel-core/pair/0"), "connection refused"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto r = pool.run(client.connect(c.to, c.alpn));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Error::Kind::Connect) << c.name;
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << c.name << ": " << r.error().text;
    // None of these waits for a timeout.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
  // The listener saw the two handshakes that reached it fail as well.
  pool.run(testing::sleep_for(std::chrono::milliseconds(50)));
  std::lock_guard lock(m);
  EXPECT_EQ(std::count(server_side.begin(), server_side.end(), "ok"), 0);
}

// Datagrams too short for any QUIC header, and headers cut short, reach the receive path through
// a real socket and through the internal injection hook (which can pick a source address). Each
// one is dropped, and the endpoint still accepts a real connection afterwards.
TEST(QuicEndpoint, TooShortDatagramsAreDroppedAndTheEndpointStillServes) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  Bytes short_with_id(17, 0x11);
  short_with_id[0] = 0x40;
  Bytes long_cut_in_ids = {0xc0, 0x00, 0x00, 0x00, 0x01, 0x14, 0x01, 0x02};
  const Case cases[] = {
      {"empty", {}},
      {"one zero byte", {0x00}},
      {"one long-header byte", {0xc0}},
      {"one short-header byte", {0x40}},
      {"short header one byte short of our id", Bytes(16, 0x40)},
      {"short header with an unknown id", short_with_id},
      {"long header cut after the version", {0xc0, 0x00, 0x00, 0x00, 0x01}},
      {"long header cut inside the ids", long_cut_in_ids},
      {"version negotiation header alone", {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  Pool pool;
  auto server = bind_loopback(pool, 1, {text("x")});
  auto client = bind_loopback(pool, 2, {text("x")});
  const auto to = server.local_addrs().at(0);
  asio::ip::udp::socket sender(pool.io(),
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const auto& c : cases) {
    sender.send_to(asio::buffer(c.datagram), to);
    for (unsigned short port : {40001, 40002, 40003}) {
      const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), port);
      EXPECT_TRUE(detail::inject_datagram(server, from, c.datagram)) << c.name;
    }
  }
  pool.run(testing::sleep_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(server.is_closed());
  EXPECT_EQ(server.connection_count(), 0u);
  auto accepted = asio::co_spawn(pool.ex(), accept_one(server), asio::use_future);
  auto conn = pool.run(client.connect(server.addr(), text("x")));
  ASSERT_TRUE(conn) << conn.error().debug();
  auto got = accepted.get();
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->remote_id(), client.id());
}

// A short-header datagram for no connection of ours is answered with a stateless reset only when
// its id is one the endpoint issued (it has lost that connection since), whatever its fixed bit
// says, since our peers grease that bit. Zeros, noise and a long header with the fixed bit clear
// get no reply at all. Replies come back in the order of what they answer, and a reset is shorter
// than its trigger, so each reset's length tells which probe it answers.
TEST(QuicEndpoint, OnlyPacketsForIdsWeIssuedAreAnsweredWithAReset) {
  Pool pool;
  auto server = bind_loopback(pool, 1, {text("x")});
  auto other = bind_loopback(pool, 2, {text("x")});
  const auto to = server.local_addrs().at(0);
  asio::ip::udp::socket probe(pool.io(),
                              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto short_header = [](std::size_t len, std::uint8_t first, const Bytes& id) {
    Bytes d(len, 0x5a);
    d[0] = first;
    std::copy(id.begin(), id.end(), d.begin() + 1);
    return d;
  };
  const Bytes ours = detail::mint_connection_id(server);
  ASSERT_EQ(ours.size(), 16u);
  Bytes tampered = ours;
  tampered.back() ^= 1;
  Bytes long_header_clear(60, 0x11);
  long_header_clear[0] = 0x80;  // version 1, fixed bit clear
  long_header_clear[1] = long_header_clear[2] = long_header_clear[3] = 0x00;
  long_header_clear[4] = 0x01;
  struct Probe {
    const char* name;
    Bytes datagram;
    bool answered;
  };
  // Each answered probe has a length whose reset no other probe's could have.
  const Probe probes[] = {
      {"42 zero bytes", Bytes(42, 0x00), false},
      {"an id another endpoint issued", short_header(1200, 0x40, detail::mint_connection_id(other)),
       false},
      {"our id with one bit changed", short_header(300, 0x7f, tampered), false},
      {"a version 1 long header with the fixed bit clear", long_header_clear, false},
      {"our id, fixed bit set", short_header(40, 0x41, ours), true},
      {"our id, fixed bit clear", short_header(50, 0x01, ours), true},
  };
  for (const auto& p : probes)
    probe.send_to(asio::buffer(p.datagram), to);

  std::vector<std::size_t> replies;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (replies.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    pollfd pfd{probe.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0)
      continue;
    std::uint8_t buf[2048];
    asio::ip::udp::endpoint from;
    replies.push_back(probe.receive_from(asio::buffer(buf), from));
  }
  // The two answered probes, in order, and nothing before them: a reply to any earlier probe
  // would have come first.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_GT(replies[0], 22u);
  EXPECT_LT(replies[0], 40u);
  EXPECT_GE(replies[1], 40u);
  EXPECT_LT(replies[1], 50u);
  EXPECT_EQ(server.connection_count(), 0u);
}

// Peers hold at most so many connections with us, in all and from one address; a client beyond
// either limit is refused at once with the reason, and its place comes back when a connection
// ends.
TEST(QuicEndpoint, ConnectionsBeyondTheLimitsAreRefusedWithTheirReason) {
  Pool pool;
  auto config = std::make_shared<TransportConfig>(*testing::quick_config());
  config->max_incoming_connections = 3;
  config->max_incoming_per_address = 2;
  auto server = bind_loopback(pool, 1, {text("x")}, config);
  auto from = [&](std::uint8_t key, const char* addr) {
    EndpointBuilder b;
    b.secret_key(key_of(key)).alpns({text("x")}).transport_config(testing::quick_config());
    b.relay(RelayDisabled{});
    if (!b.add_ip_addr(addr))
      throw std::runtime_error("address refused");
    auto ep = b.bind_now(pool.ex());
    if (!ep)
      throw std::runtime_error("bind: " + ep.error().debug());
    return *ep;
  };
  auto a1 = from(2, "127.0.0.1:0");
  auto a2 = from(3, "127.0.0.1:0");
  auto a3 = from(4, "127.0.0.1:0");
  auto b1 = from(5, "127.0.0.2:0");
  auto c1 = from(6, "127.0.0.3:0");
  // The acceptor holds what it accepted until the endpoint closes.
  asio::co_spawn(
      pool.ex(),
      [](Endpoint s) -> asio::awaitable<void> {
        std::vector<Connection> held;
        for (;;) {
          auto in = co_await s.accept();
          if (!in)
            co_return;
          auto connecting = co_await in->accept();
          if (!connecting)
            continue;
          if (auto c = co_await connecting->handshake())
            held.push_back(*c);
        }
      }(server),
      asio::detached);
  auto dial = [&](Endpoint& ep) { return pool.run(ep.connect(server.addr(), text("x"))); };
  // Each connection is held: a released one closes, and leaves the server's count.
  auto first = dial(a1);
  ASSERT_TRUE(first) << first.error().debug();
  auto second = dial(a2);
  ASSERT_TRUE(second) << second.error().debug();
  auto third_from_one = dial(a3);
  ASSERT_FALSE(third_from_one);
  EXPECT_EQ(
      third_from_one.error().text,
      "transport error: peer refused the connection (too many connections from this address)");
  auto from_another = dial(b1);
  ASSERT_TRUE(from_another) << from_another.error().debug();
  auto fourth = dial(c1);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().text,
            "transport error: peer refused the connection (too many connections)");
  // A connection that ends gives its place back once the server has let go of it.
  first->close(0, {});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.connection_count() > 2 && std::chrono::steady_clock::now() < until)
    pool.run(testing::sleep_for(std::chrono::milliseconds(5)));
  auto again = dial(a3);
  EXPECT_TRUE(again) << again.error().debug();
  pool.run(server.close());
}

// A UDP socket that receives and never answers: a peer that is there but silent.
struct SilentPeer {
  explicit SilentPeer(asio::io_context& io)
      : sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  EndpointAddr addr() const {
    EndpointAddr a(public_key_of(key_of(8)));
    a.add(sock.local_endpoint());
    return a;
  }
  asio::ip::udp::socket sock;
};

TEST(QuicEndpoint, UnansweredDialFailsAfterTheHandshakeTimeout) {
  Pool pool;
  auto config = std::make_shared<TransportConfig>();
  config->handshake_timeout = std::chrono::milliseconds(300);
  auto client = bind_loopback(pool, 2, {text("x")}, config);
  SilentPeer silent(pool.io());
  auto started = std::chrono::steady_clock::now();
  auto r = pool.run(client.connect(silent.addr(), text("x")));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "handshake timed out");
  // Well before the idle limit (30 s), which would end the dial too, even on a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(QuicEndpoint, CancelledDialThrowsAbortedAndLeavesTheEndpointUsable) {
  Pool pool;
  auto server = bind_loopback(pool, 1, {text("x")});
  auto client = bind_loopback(pool, 2, {text("x")});
  SilentPeer silent(pool.io());
  auto outcome =
      pool.run(testing::cancel_after(client.connect(silent.addr(), text("x")),
                                     std::chrono::milliseconds(20), std::chrono::seconds(5)));
  EXPECT_EQ(outcome, "aborted");
  auto accepted = asio::co_spawn(pool.ex(), accept_one(server), asio::use_future);
  auto again = pool.run(client.connect(server.addr(), text("x")));
  EXPECT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(accepted.get());
}

TEST(QuicEndpoint, BulkTransferArrivesIntact) {
  // Made before the link: under a sanitizer on a busy machine, filling and hashing 64 MiB takes
  // longer than the connection may stay idle, and it would time out before the first stream.
  constexpr std::size_t kSize = 64u << 20;
  Bytes data(kSize);
  randombytes_buf(data.data(), data.size());
  auto want = digest(data);
  Pool pool(3);
  auto l = link(pool);
  auto got =
      pool.run([](Linked& t, const Bytes& payload)
                   -> asio::awaitable<
                       std::expected<std::pair<std::size_t, std::array<std::uint8_t, 32>>, Error>> {
        auto ex = co_await asio::this_coro::executor;
        auto [send, recv] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
        asio::co_spawn(
            ex,
            [](SendStream s, const Bytes& d) -> asio::awaitable<void> {
              // Uneven pieces, so that chunk boundaries differ from packet boundaries.
              std::size_t off = 0, piece = 1;
              while (off < d.size()) {
                std::size_t n = std::min(d.size() - off, piece);
                if (!co_await s.write_all(std::span(d).subspan(off, n)))
                  co_return;
                off += n;
                piece = piece * 7 % 300001 + 1;
              }
              (void)s.finish();
            }(send, payload),
            asio::detached);
        auto in = co_await t.at_server.accept_bi();
        if (!in)
          co_return std::unexpected(in.error());
        crypto_generichash_state st;
        crypto_generichash_init(&st, nullptr, 0, 32);
        std::size_t total = 0;
        for (;;) {
          auto chunk = co_await in->second.read_chunk(65536);
          if (!chunk)
            co_return std::unexpected(chunk.error());
          if (!*chunk)
            break;
          total += (*chunk)->size();
          crypto_generichash_update(&st, (*chunk)->data(), (*chunk)->size());
        }
        std::array<std::uint8_t, 32> h{};
        crypto_generichash_final(&st, h.data(), h.size());
        co_return std::make_pair(total, h);
      }(l, data));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->first, kSize);
  EXPECT_EQ(got->second, want);
}

TEST(QuicEndpoint, ManyStreamsOnOneConnection) {
  Pool pool(3);
  auto l = link(pool);
  constexpr int kStreams = 200;  // above the peer's concurrent-stream limit of 128
  auto ok = pool.run([](Linked& t) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Echo server: every stream's bytes come back reversed.
    asio::co_spawn(
        ex,
        [](Connection c) -> asio::awaitable<void> {
          for (;;) {
            auto in = co_await c.accept_bi();
            if (!in)
              co_return;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](SendStream s, RecvStream r) -> asio::awaitable<void> {
                  auto all = co_await r.read_to_end(1 << 20);
                  if (!all)
                    co_return;
                  std::reverse(all->begin(), all->end());
                  (void)co_await s.write_all(*all);
                  (void)s.finish();
                }(in->first, in->second),
                asio::detached);
          }
        }(t.at_server),
        asio::detached);
    std::atomic<int> good{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [](Connection c, int n, std::atomic<int>& g,
             std::atomic<int>& d) -> asio::awaitable<void> {
            auto st = co_await c.open_bi();
            if (st) {
              Bytes msg(100 + n * 37, static_cast<std::uint8_t>(n));
              msg[0] = 0xee;
              if (co_await st->first.write_all(msg) && st->first.finish()) {
                auto back = co_await st->second.read_to_end(1 << 20);
                std::reverse(msg.begin(), msg.end());
                if (back && *back == msg)
                  ++g;
              }
            }
            ++d;
          }(t.at_client, i, good, done),
          asio::detached);
    }
    while (done < kStreams)
      co_await testing::sleep_for(std::chrono::milliseconds(2));
    co_return good.load();
  }(l));
  EXPECT_EQ(ok, kStreams);
}

TEST(QuicEndpoint, CloseEndsAcceptAndClosesConnections) {
  Pool pool;
  auto l = link(pool);
  auto result = pool.run([](Linked& t) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto waiting = asio::co_spawn(ex, t.server.accept(), asio::use_future);
    co_await testing::sleep_for(std::chrono::milliseconds(5));
    co_await t.server.close();
    auto peer_saw = co_await t.at_client.closed();
    auto again = co_await t.server.accept();
    std::string out = co_await testing::value_when_ready(waiting)
                          ? "pending accept got a connection"
                          : "pending accept none";
    out += again ? "|accept after close got one" : "|accept after close none";
    out += "|" + peer_saw.debug();
    auto redial = co_await t.client.connect(t.server.addr(), text("qel-core/net/0"));
    out += redial ? "|redial ok" : "|redial failed";
    co_return out;
  }(l));
  EXPECT_EQ(result,
            "pending accept none|accept after close none|"
            "ApplicationClosed { code: 0, reason: \"endpoint closed\" }|redial failed");
}

// Each operation is made from a handle that is gone before the operation first runs, as with
// co_spawn(ex, handle.accept(), detached) on a temporary: the operation must not need its handle.
// The handles are heap copies, so a use after their destruction is a fault the sanitizer names.
TEST(QuicEndpoint, OperationsRunAfterTheHandleTheyCameFromIsGone) {
  Pool pool;
  auto listener = bind_loopback(pool, 1, {text("qel-core/net/0")});
  auto dialer = bind_loopback(pool, 2, {text("qel-core/net/0")});
  auto result = pool.run([](Endpoint server, Endpoint client) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto server_copy = std::make_unique<Endpoint>(server);
    auto accepting = server_copy->accept();
    server_copy.reset();
    auto accepted = asio::co_spawn(ex, std::move(accepting), asio::use_future);
    auto client_copy = std::make_unique<Endpoint>(client);
    auto dialling = client_copy->connect(server.addr(), text("qel-core/net/0"));
    client_copy.reset();
    auto dialled = asio::co_spawn(ex, std::move(dialling), asio::use_future);
    auto incoming = co_await testing::value_when_ready(accepted);
    if (!incoming)
      co_return "accept: none";
    // The attempt lives on in its accept alone: dropping its last handle would refuse it.
    auto attempt = std::make_unique<Incoming>(std::move(*incoming));
    auto taking = attempt->accept();
    attempt.reset();
    auto connecting = co_await std::move(taking);
    if (!connecting)
      co_return "take on: " + connecting.error().debug();
    auto at_server = co_await connecting->handshake();
    if (!at_server)
      co_return "handshake: " + at_server.error().debug();
    auto at_client = co_await testing::value_when_ready(dialled);
    if (!at_client)
      co_return "connect: " + at_client.error().debug();
    std::string out = at_client->remote_id() == server.id() ? "connected" : "wrong peer";

    auto closer = std::make_unique<Endpoint>(server);
    auto closing = closer->close();
    closer.reset();
    co_await std::move(closing);
    out += server.is_closed() ? "|closed" : "|still open";

    auto builder = std::make_unique<EndpointBuilder>();
    builder->alpns({text("qel-core/net/0")}).relay(RelayDisabled{});
    if (!builder->add_ip_addr("127.0.0.1:0"))
      co_return "loopback address refused";
    auto binding = builder->bind(ex);
    builder.reset();
    auto bound = co_await std::move(binding);
    if (!bound)
      co_return "bind: " + bound.error().debug();
    out += bound->local_addrs().size() == 1 ? "|bound" : "|bound elsewhere";
    co_return out;
  }(listener, dialer));
  EXPECT_EQ(result, "connected|closed|bound");
}

TEST(QuicEndpoint, ContextTeardownWithLiveHandlesIsSafe) {
  std::optional<Linked> kept;
  std::optional<RecvStream> stream;
  {
    Pool pool;
    kept = link(pool);
    auto st = pool.run(kept->at_client.open_bi());
    ASSERT_TRUE(st);
    stream = st->second;
    (void)pool.run(st->first.write_all(text("x")));
    // Operations left pending when the context goes away.
    asio::co_spawn(pool.ex(), kept->server.accept(), asio::detached);
    asio::co_spawn(pool.ex(), kept->at_server.accept_bi(), asio::detached);
    asio::co_spawn(pool.ex(), stream->read_chunk(10), asio::detached);
    asio::co_spawn(pool.ex(), kept->at_client.closed(), asio::detached);
    pool.run(testing::sleep_for(std::chrono::milliseconds(10)));
  }
  // Every handle is released after its context is gone, in an unhelpful order.
  EXPECT_TRUE(kept->at_client.close_reason());
  kept->at_client.close(3, text("late"));
  stream.reset();
  kept->server = Endpoint();
  kept.reset();
}

}  // namespace
}  // namespace qel::transport
