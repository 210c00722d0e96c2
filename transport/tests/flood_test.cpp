// asio's epoll reactor, inlined into this file through the test's own UDP sockets, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <asio/detached.hpp>

#include "../src/detail/admission.hpp"
#include "initial_flood.hpp"
#include "mdns_netns.hpp"
#include "qel/transport/detail/inject.hpp"
#include "qel/transport/transport.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using detail::AdmissionLimits;
using detail::HandshakeAdmission;
using detail::RetryTokens;
using testing::key_of;
using testing::Pool;
using testing::text;
using Verdict = HandshakeAdmission::Verdict;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

TEST(HandshakeAdmission, RetriesUnprovenPeersCapsSourcesAndMakesRoomForLighterOnesWhenFull) {
  const AdmissionLimits limits{.retry_above = 2, .per_source = 3, .total = 5};
  // Documentation addresses: values only, nothing is sent.
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("192.0.2.2");
  const auto c = asio::ip::make_address("2001:db8::1");
  const auto d = asio::ip::make_address("192.0.2.4");
  const auto local = asio::ip::make_address("127.0.0.1");
  // Three addresses of one /64, one of the next /64, and link-local ones (all under fe80::/64).
  const auto net1 = asio::ip::make_address("2001:db8:0:1::1");
  const auto net2 = asio::ip::make_address("2001:db8:0:1:ffff::2");
  const auto net3 = asio::ip::make_address("2001:db8:0:1:1234:5678:9abc:def0");
  const auto next_net = asio::ip::make_address("2001:db8:0:2::1");
  const auto link1 = asio::ip::make_address("fe80::1");
  const auto link2 = asio::ip::make_address("fe80::2");
  const auto link3 = asio::ip::make_address("fe80::3");
  const auto link4 = asio::ip::make_address("fe80::4");
  struct Case {
    const char* name;
    std::vector<asio::ip::address> in_progress;
    asio::ip::address from;
    bool validated;
    Verdict want;
    AdmissionLimits limits = {.retry_above = 2, .per_source = 3, .total = 5};
  };
  const Case cases[] = {
      {"idle endpoint", {}, a, false, Verdict::Admit},
      {"below the Retry threshold", {b}, a, false, Verdict::Admit},
      {"at the Retry threshold, no token", {b, c}, a, false, Verdict::Retry},
      {"at the Retry threshold, with a token", {b, c}, a, true, Verdict::Admit},
      {"source at its cap, with a token", {a, a, a}, a, true, Verdict::Drop},
      {"source at its cap, no token", {a, a, a}, a, false, Verdict::Retry},
      {"another source beside a full one", {a, a, a}, b, true, Verdict::Admit},
      {"loopback beyond the per-source cap", {local, local, local}, local, true, Verdict::Admit},
      // A full endpoint: only a source that stays below the heaviest gets in, in its place.
      {"full, a newcomer with a token", {a, a, a, b, b}, d, true, Verdict::Displace},
      {"full, a newcomer is asked for a token first", {a, a, a, b, b}, d, false, Verdict::Retry},
      {"full, a lighter source that stays below", {a, a, a, b, c}, b, true, Verdict::Displace},
      {"full, the heaviest source itself", {a, a, a, b, b}, a, true, Verdict::Drop},
      {"full, the heaviest source itself, no token", {a, a, a, b, b}, a, false, Verdict::Drop},
      {"full, one that would come level with the heaviest",
       {a, a, a, b, b},
       b,
       true,
       Verdict::Drop},
      {"full and level, an equal source", {a, a, b, b, c}, c, true, Verdict::Drop},
      {"full and level, no token", {a, a, b, b, c}, c, false, Verdict::Drop},
      {"full, an even spread leaves no one to take from",
       {a, b, c, d, local},
       next_net,
       true,
       Verdict::Drop},
      {"full of loopback, a remote source at its cap",
       {local, local, local, local, local, a, a, a},
       a,
       true,
       Verdict::Drop,
       {.retry_above = 2, .per_source = 3, .total = 8}},
      {"full of loopback, a remote source below its cap",
       {local, local, local, local, local, a, a, b},
       a,
       true,
       Verdict::Displace,
       {.retry_above = 2, .per_source = 3, .total = 8}},
      // IPv6 senders count by /64; link-local ones, which share one /64 on every link, do not.
      {"a new address of a /64 whose addresses hold its cap",
       {net1, net2, net3},
       asio::ip::make_address("2001:db8:0:1::99"),
       true,
       Verdict::Drop},
      {"the next /64 beside one at its cap", {net1, net2, net3}, next_net, true, Verdict::Admit},
      {"link-local addresses are sources of their own",
       {link1, link2, link3},
       link4,
       true,
       Verdict::Admit},
      {"full of one /64, a newcomer", {net1, net2, net3, a, b}, d, true, Verdict::Displace},
  };
  for (const auto& k : cases) {
    HandshakeAdmission adm(k.limits);
    for (const auto& from : k.in_progress)
      adm.started(from);
    EXPECT_EQ(adm.decide(k.from, k.validated), k.want) << k.name;
  }

  // The place a newcomer takes is the heaviest source's: by /64, as it was counted.
  {
    HandshakeAdmission adm(limits);
    for (const auto& from : {a, net1, b, net2, net3})
      adm.started(from);
    EXPECT_EQ(adm.heaviest_source(), asio::ip::make_address("2001:db8:0:1::"));
    EXPECT_EQ(adm.in_progress_from(net2), 3u);
    EXPECT_EQ(adm.decide(d, true), Verdict::Displace);
    EXPECT_FALSE(adm.ended(net2));
    EXPECT_FALSE(adm.ended(net1));
    // Now a and b hold as many as the /64: whichever is named, it is one that holds the most.
    const auto now_heaviest = adm.heaviest_source();
    ASSERT_TRUE(now_heaviest);
    EXPECT_EQ(adm.in_progress_from(*now_heaviest), 1u);
  }

  // Ended handshakes give their places back, per source and in total; an unknown end is ignored.
  HandshakeAdmission adm(limits);
  for (int i = 0; i < 3; ++i)
    adm.started(a);
  adm.started(b);
  EXPECT_EQ(adm.decide(a, true), Verdict::Drop);
  EXPECT_FALSE(adm.ended(a));
  EXPECT_FALSE(adm.ended(c));
  EXPECT_EQ(adm.in_progress(), 3u);
  EXPECT_EQ(adm.in_progress_from(a), 2u);
  EXPECT_EQ(adm.decide(a, true), Verdict::Admit);
  EXPECT_FALSE(adm.ended(a));
  EXPECT_FALSE(adm.ended(a));
  // The last end after a spell of pressure says so, once.
  EXPECT_TRUE(adm.ended(b));
  EXPECT_EQ(adm.in_progress(), 0u);
  EXPECT_FALSE(adm.under_pressure());
  EXPECT_FALSE(adm.heaviest_source());
  adm.started(a);
  EXPECT_FALSE(adm.ended(a));
}

TEST(HandshakeAdmission, SourceIsTheIpv4AddressOrTheIpv6SlashSixtyFour) {
  struct Case {
    const char* from;
    const char* source;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2::", "2001:db8:1:2::"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"fe80::1:2:3:4", "fe80::1:2:3:4"},
      {"fe80::1%7", "fe80::1%7"},
      {"::1", "::1"},
      {"127.0.0.2", "127.0.0.2"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(detail::source_of(asio::ip::make_address(k.from)), asio::ip::make_address(k.source))
        << k.from;
  }
}

// The one counter behind the handshakes in progress and the connections peers hold: the counts
// per address, their sum and the heaviest address follow every change, and a count that falls to
// zero leaves no trace.
TEST(AddressCounts, FollowEachAddressTheSumAndTheHeaviest) {
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("192.0.2.2");
  detail::AddressCounts counts;
  EXPECT_EQ(counts.most(), 0u);
  EXPECT_FALSE(counts.heaviest());
  EXPECT_FALSE(counts.remove(a));
  for (int i = 0; i < 3; ++i)
    counts.add(a);
  counts.add(b);
  counts.add(b);
  EXPECT_EQ(counts.total(), 5u);
  EXPECT_EQ(counts.of(a), 3u);
  EXPECT_EQ(counts.most(), 3u);
  EXPECT_EQ(counts.heaviest(), a);
  EXPECT_TRUE(counts.remove(a));
  EXPECT_TRUE(counts.remove(a));
  EXPECT_EQ(counts.most(), 2u);
  EXPECT_EQ(counts.heaviest(), b);
  EXPECT_TRUE(counts.remove(a));
  EXPECT_FALSE(counts.remove(a));
  EXPECT_EQ(counts.of(a), 0u);
  EXPECT_EQ(counts.total(), 2u);
  EXPECT_TRUE(counts.remove(b));
  EXPECT_TRUE(counts.remove(b));
  EXPECT_EQ(counts.total(), 0u);
  EXPECT_EQ(counts.most(), 0u);
  EXPECT_FALSE(counts.heaviest());
}

// A client's first Initial, the Retry for it, and the Initial the client sends back with the token.
struct RetryExchange {
  ngtcp2_pkt_hd first{};
  Bytes second_bytes;
  ngtcp2_pkt_hd second{};
};

TEST(RetryTokens, TokenHoldsOnlyForItsClientAddressAndConnectionIdsWhileFresh) {
  ASSERT_GE(sodium_init(), 0);
  const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), 40000);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 4433);
  auto maker = testing::InitialMaker::create(key_of(5), text("x"));
  ASSERT_TRUE(maker) << maker.error();
  auto client = maker->client(from, to);
  auto first = client->next();
  ASSERT_FALSE(first.empty());
  RetryExchange ex;
  ASSERT_EQ(ngtcp2_accept(&ex.first, first.data(), first.size()), 0);
  EXPECT_FALSE(RetryTokens::carries_retry_token(ex.first));

  RetryTokens tokens;
  const auto issued = now_ns();
  auto retry = tokens.retry_packet(ex.first, from, 16, issued);
  ASSERT_FALSE(retry.empty());
  ASSERT_TRUE(testing::is_retry(retry.data(), retry.size()));
  ASSERT_TRUE(client->take_retry(retry.data(), retry.size()));
  ex.second_bytes = client->next();
  ASSERT_FALSE(ex.second_bytes.empty());
  ASSERT_EQ(ngtcp2_accept(&ex.second, ex.second_bytes.data(), ex.second_bytes.size()), 0);
  ASSERT_TRUE(RetryTokens::carries_retry_token(ex.second));

  auto good = tokens.verify(ex.second, from, issued + NGTCP2_SECONDS);
  ASSERT_TRUE(good);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(good->data), good->datalen),
            std::string(reinterpret_cast<const char*>(ex.first.dcid.data), ex.first.dcid.datalen));

  auto other_port = from;
  other_port.port(40001);
  const asio::ip::udp::endpoint other_host(asio::ip::make_address("127.0.0.2"), 40000);
  ngtcp2_pkt_hd other_dcid = ex.second;
  other_dcid.dcid.data[0] ^= 1;
  Bytes flipped(ex.second.token.base, ex.second.token.base + ex.second.token.len);
  flipped.back() ^= 1;
  ngtcp2_pkt_hd forged = ex.second;
  forged.token = ngtcp2_vec{flipped.data(), flipped.size()};
  RetryTokens someone_else;
  struct Case {
    const char* name;
    const RetryTokens& checker;
    const ngtcp2_pkt_hd& hd;
    asio::ip::udp::endpoint from;
    ngtcp2_tstamp at;
  };
  const Case refused[] = {
      {"another port of the same host", tokens, ex.second, other_port, issued},
      {"another host", tokens, ex.second, other_host, issued},
      {"another destination id", tokens, other_dcid, from, issued},
      {"a changed token byte", tokens, forged, from, issued},
      {"past its lifetime", tokens, ex.second, from, issued + RetryTokens::kLifetimeNs + 1},
      {"another endpoint's secret", someone_else, ex.second, from, issued},
      {"no token at all", tokens, ex.first, from, issued},
  };
  for (const auto& k : refused)
    EXPECT_FALSE(k.checker.verify(k.hd, k.from, k.at)) << k.name;
}

// An endpoint of the pairing protocol with the key of fill byte `key`, bound to `addr`, with no
// relay.
std::expected<Endpoint, Error> bind_at(std::uint8_t key, const std::string& addr,
                                       std::shared_ptr<TransportConfig> config,
                                       asio::any_io_executor ex) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns({text("qel-core/pair/0")}).transport_config(std::move(config));
  b.relay(RelayDisabled{});
  if (auto added = b.add_ip_addr(addr); !added)
    return std::unexpected(added.error());
  return b.bind_now(std::move(ex));
}

// Accepts every attempt the way the network host does and echoes what each first stream sends.
asio::awaitable<void> accept_all(Endpoint ep) {
  co_await testing::accept_each(std::move(ep), [](Connection conn) -> asio::awaitable<void> {
    auto st = co_await conn.accept_bi();
    if (!st)
      co_return;
    auto got = co_await st->second.read_to_end(1024);
    if (got && co_await st->first.write_all(*got))
      (void)st->first.finish();
    (void)co_await conn.closed();
  });
}

// Dials `server` from `client`, sends `message` on a stream and reads the echo: what came back,
// or what failed.
asio::awaitable<std::string> echo_through(Endpoint client, EndpointAddr server,
                                          std::string message) {
  auto conn = co_await client.connect(server, text("qel-core/pair/0"));
  if (!conn)
    co_return "connect: " + conn.error().text;
  auto st = co_await conn->open_bi();
  if (!st)
    co_return "open: " + st.error().text;
  if (!co_await st->first.write_all(text(message)) || !st->first.finish())
    co_return "write failed";
  auto back = co_await st->second.read_to_end(1024);
  conn->close(0, {});
  if (!back)
    co_return "read: " + back.error().text;
  co_return std::string(back->begin(), back->end());
}

// Clients from one address that each send an Initial, answer a Retry with its token as honest
// clients do, and go no further: the most state one source can make an endpoint hold. Until every
// client had an answer (or 30 s passed), each sends its last Initial again twice a second: on a
// busy machine the endpoint's socket drops part of a burst, and the endpoint would let the
// handshakes that have been quiet for a while go before it had answered the last clients. Then it
// listens until a quiet spell, and samples how many connections `server` holds all the while.
struct FloodResult {
  int sent = 0;
  int retries = 0;            // clients answered with a Retry
  std::size_t most_held = 0;  // the most connections the endpoint held at once
};

FloodResult flood_from_one_source(asio::io_context& io, const Endpoint& server, int clients,
                                  int ports) {
  FloodResult r;
  const auto to = server.local_addrs().front();
  auto maker = testing::InitialMaker::create(key_of(6), text("qel-core/pair/0"));
  if (!maker)
    return r;
  std::vector<asio::ip::udp::socket> socks;
  for (int i = 0; i < ports; ++i) {
    socks.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    socks.back().non_blocking(true);
  }
  struct Client {
    std::unique_ptr<testing::FloodClient> c;
    std::size_t sock;
    Bytes last;  // the Initial it sent last
    bool answered = false;
    bool retried = false;
  };
  std::map<std::string, Client> by_cid;
  for (int i = 0; i < clients; ++i) {
    auto idx = static_cast<std::size_t>(i % ports);
    auto c = maker->client(socks[idx].local_endpoint(), to);
    auto first = c->next();
    if (first.empty())
      continue;
    std::error_code ec;
    socks[idx].send_to(asio::buffer(first), to, 0, ec);
    ++r.sent;
    auto key = c->key();
    by_cid.emplace(std::move(key), Client{std::move(c), idx, std::move(first)});
  }
  std::vector<pollfd> fds;
  for (auto& s : socks)
    fds.push_back(pollfd{s.native_handle(), POLLIN, 0});
  Bytes buf(65536);
  std::size_t answered = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto resend_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  auto listening = [&] {
    r.most_held = std::max(r.most_held, server.connection_count());
    const auto now = std::chrono::steady_clock::now();
    if (answered == by_cid.size() || now >= give_up)
      return ::poll(fds.data(), fds.size(), 500) > 0;
    if (now >= resend_at) {
      resend_at = now + std::chrono::milliseconds(500);
      for (auto& [key, client] : by_cid) {
        std::error_code ec;
        socks[client.sock].send_to(asio::buffer(client.last), to, 0, ec);
      }
    }
    (void)::poll(fds.data(), fds.size(), 100);
    return true;
  };
  while (listening()) {
    testing::take_waiting(socks, buf, [&](std::size_t i, const std::uint8_t* data, std::size_t n) {
      auto key = testing::addressee(data, n);
      auto it = key ? by_cid.find(*key) : by_cid.end();
      if (it == by_cid.end())
        return;
      Client& client = it->second;
      if (!client.answered) {
        client.answered = true;
        ++answered;
      }
      if (!testing::is_retry(data, n) || client.retried)
        return;
      client.retried = true;
      ++r.retries;
      auto again = client.c->answer_retry(data, n);
      if (again.empty())
        return;
      std::error_code ec;
      socks[i].send_to(asio::buffer(again), to, 0, ec);
      client.last = std::move(again);
    });
  }
  return r;
}

// The flood comes from loopback, which is held only to the endpoint's cap; the per-source cap of
// remote senders is the same count per address (see the admission table above).
TEST(HandshakeFlood, OneSourceCannotExceedTheCapAndAnHonestClientStillConnects) {
  Pool pool(3);
  const AdmissionLimits limits;
  auto config = std::make_shared<TransportConfig>();
  // Long enough that the flood's first handshakes are still held while a busy machine's endpoint
  // works through the rest of the burst: the ones past the threshold then all meet the pressure.
  config->handshake_timeout = std::chrono::milliseconds(10000);
  auto server = bind_at(1, "127.0.0.1:0", config, pool.ex());
  ASSERT_TRUE(server) << server.error().debug();
  // The honest client dials from another loopback address than the flood's.
  // Its first Initials may meet a full endpoint: it keeps retransmitting until a place is free.
  // A full endpoint answers nothing, so its retransmissions back off: on a busy machine the
  // place it waits for can come free only after several of them.
  auto patient = std::make_shared<TransportConfig>();
  patient->max_idle_timeout = std::chrono::seconds(90);
  patient->handshake_timeout = std::chrono::seconds(60);
  auto client = bind_at(2, "127.0.0.2:0", patient, pool.ex());
  ASSERT_TRUE(client) << client.error().debug();
  asio::co_spawn(pool.ex(), accept_all(*server), asio::detached);
  const int kClients = static_cast<int>(limits.total) + 40;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t given_up_before = detail::handshakes_given_up(*server);
    auto flood = flood_from_one_source(pool.io(), *server, kClients, 20);
    ASSERT_EQ(flood.sent, kClients);
    // Everything beyond the threshold was asked to prove its address first; the proven ones
    // were taken on only up to the cap. A handshake the endpoint gave up while the flood lasted
    // (on a busy machine a client can fall silent past the stall limit) made room below the
    // threshold again, for one client more without a Retry.
    const auto given_up = static_cast<int>(detail::handshakes_given_up(*server) - given_up_before);
    EXPECT_GE(flood.retries + given_up, kClients - static_cast<int>(limits.retry_above))
        << given_up << " handshakes given up during the flood";
    EXPECT_LE(flood.most_held, limits.total);
    EXPECT_GT(flood.most_held, limits.retry_above);

    auto echoed = pool.run(echo_through(*client, server->addr(), "still here"));
    EXPECT_EQ(echoed, "still here");

    // The flood's handshakes end by themselves and leave nothing behind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->connection_count() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(server->connection_count(), 0u);
  }
  pool.run(server->close());
  pool.run(client->close());
}

// An endpoint and its senders on addresses of a private network namespace: on its loopback
// device, but no loopback addresses, so the endpoint holds them to the per-source limits as it
// would remote senders.
class NetnsAdmission : public testing::PrivateNetnsTest {
 protected:
  static constexpr const char* kServer = "10.88.0.1";
  static constexpr const char* kHonest = "10.88.0.20";
  static std::vector<std::string> flood_sources() {
    std::vector<std::string> out;
    for (int i = 11; i <= 18; ++i)
      out.push_back("10.88.0." + std::to_string(i));
    return out;
  }

  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped())
      return;
    auto all = flood_sources();
    all.push_back(kServer);
    all.push_back(kHonest);
    for (const auto& a : all) {
      const std::string with_prefix = a + "/32";
      auto err = testing::run_ip({"addr", "add", with_prefix.c_str(), "dev", "lo"});
      ASSERT_FALSE(err) << *err;
    }
  }
};

// Eight sources that answer every Retry fill all the endpoint's handshake places (eight times the
// per-source cap is the total) and keep them, as long as they like; an honest peer from a ninth
// address still gets in, in the place of one of theirs, and its stream works.
TEST_F(NetnsAdmission, ValidatedHandshakesFromAFewSourcesCannotKeepAnHonestPeerOut) {
  const AdmissionLimits limits;
  ASSERT_EQ(limits.total, 8 * limits.per_source) << "the flood below is sized for these limits";
  auto config = std::make_shared<TransportConfig>();
  // The flood's handshakes are held by its resends, not by a timeout: the honest peer finds the
  // endpoint full for as long as it tries.
  config->handshake_timeout = std::chrono::seconds(90);
  config->max_idle_timeout = std::chrono::seconds(120);
  auto server = bind_at(1, std::string(kServer) + ":0", config, io().get_executor());
  ASSERT_TRUE(server) << server.error().debug();
  auto patient = std::make_shared<TransportConfig>();
  patient->handshake_timeout = std::chrono::seconds(30);
  patient->max_idle_timeout = std::chrono::seconds(60);
  auto client = bind_at(2, std::string(kHonest) + ":0", patient, io().get_executor());
  ASSERT_TRUE(client) << client.error().debug();
  asio::co_spawn(io(), accept_all(*server), asio::detached);

  auto maker = testing::InitialMaker::create(key_of(6), text("qel-core/pair/0"));
  ASSERT_TRUE(maker) << maker.error();
  std::vector<asio::ip::address> sources;
  for (const auto& a : flood_sources())
    sources.push_back(asio::ip::make_address(a));
  // More clients per source than its cap, so that every source holds all it may.
  const int per_source = static_cast<int>(limits.per_source) + 8;
  testing::HeldFlood flood(io(), *maker, sources, server->local_addrs().front(), per_source);
  ASSERT_EQ(flood.sent(), per_source * static_cast<int>(sources.size()));
  ASSERT_TRUE(flood.pump_until([&] { return server->connection_count() >= limits.total; },
                               std::chrono::seconds(60)))
      << "the flood filled " << server->connection_count() << " places";

  auto echoed =
      asio::co_spawn(io(), echo_through(*client, server->addr(), "still here"), asio::use_future);
  // The flood keeps its handshakes alive all the while the honest peer tries.
  flood.pump_until(
      [&] { return echoed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  ASSERT_EQ(echoed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "still here");

  run(server->close());
  run(client->close());
}

}  // namespace
}  // namespace qel::transport
