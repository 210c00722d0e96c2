/*
 * Tests the QUIC endpoint over loopback. Two endpoints with different fixed secret keys are bound,
 * one dials the other, and each side sends on one bidirectional stream. The accepting side runs as
 * a detached coroutine that stores its result in an optional, and the dialling side polls that
 * optional. Each failed step returns text naming the step, so the single equality at the end shows
 * where the exchange stopped.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include <asio/detached.hpp>

#include "qel/transport/transport.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::Pool;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Every byte of the key is `v`, so tests that pass different values get endpoints with different
// identities.
SecretKey key_of(std::uint8_t v) {
  SecretKey k{};
  k.fill(v);
  return k;
}

std::shared_ptr<const TransportConfig> quick_config(
    std::chrono::milliseconds idle = std::chrono::milliseconds(5000)) {
  auto c = std::make_shared<TransportConfig>();
  c->max_idle_timeout = idle;
  c->handshake_timeout = std::chrono::milliseconds(3000);
  return c;
}

// Port 0 lets the system pick a free port; callers reach the endpoint through its addr().
Endpoint bind_loopback(Pool& pool, std::uint8_t key, std::vector<Bytes> alpns,
                       std::shared_ptr<const TransportConfig> config = quick_config()) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns(std::move(alpns)).transport_config(config).relay(RelayDisabled{});
  EXPECT_TRUE(b.add_ip_addr("127.0.0.1:0"));
  auto ep = b.bind_now(pool.ex());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().debug());
  return *ep;
}

// Accepts one connection and echoes one stream back, upper-casing nothing: bytes in, bytes out.
asio::awaitable<std::expected<Connection, Error>> accept_one(Endpoint ep) {
  // An empty wait for incoming becomes a Closed error; otherwise the connection is accepted and
  // its handshake result is passed through as is.
  auto inc = co_await ep.accept();
  if (!inc)
    co_return std::unexpected(Error{Error::Kind::Closed, "no incoming"});
  auto connecting = co_await inc->accept();
  if (!connecting)
    co_return std::unexpected(connecting.error());
  co_return co_await connecting->handshake();
}

TEST(QuicEndpoint, ConnectsAndExchangesBothWays) {
  Pool pool;
  // The listener offers both protocols but the dialer only one, so the connection must settle on
  // qel-core/pair/0, which the final string checks.
  auto listener = bind_loopback(pool, 1, {text("qel-core/net/0"), text("qel-core/pair/0")});
  auto dialer = bind_loopback(pool, 2, {text("qel-core/pair/0")});
  auto result = pool.run([](Endpoint server, Endpoint client) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<Connection, Error>> accepted;
    asio::co_spawn(
        ex,
        [](Endpoint s, auto& out) -> asio::awaitable<void> { out = co_await accept_one(s); }(
                                      server, accepted),
        asio::detached);
    auto conn = co_await client.connect(server.addr(), text("qel-core/pair/0"));
    if (!conn)
      co_return "connect: " + conn.error().debug();
    auto opened = co_await conn->open_bi();
    if (!opened)
      co_return "open: " + opened.error().debug();
    auto [send, recv] = *opened;
    if (!co_await send.write_all(text("hello")))
      co_return "write";
    // This poll waits for the detached accept to set `accepted`, checking each millisecond.
    while (!accepted)
      co_await testing::sleep_for(std::chrono::milliseconds(1));
    if (!*accepted)
      co_return "accept: " + accepted->error().debug();
    auto sconn = **accepted;
    auto in = co_await sconn.accept_bi();
    if (!in)
      co_return "accept_bi: " + in.error().debug();
    auto [ssend, srecv] = *in;
    // Sized to the five bytes of "hello", so read_exact returns once exactly those have arrived.
    Bytes got(5);
    if (auto r = co_await srecv.read_exact(got); !r)
      co_return "read: " + r.error().debug();
    if (!co_await ssend.write_all(text("world")))
      co_return "write back";
    (void)ssend.finish();
    // This only ends because finish() above closed the server's send half; 100 bounds how much is
    // accepted.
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

}  // namespace
}  // namespace qel::transport
