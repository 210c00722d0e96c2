#include "qel/net/pairing/meet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../transport/tests/mdns_netns.hpp"
#include "meet_test_support.hpp"
#include "net_test_support.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/rendezvous.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/testing/eventually.hpp"

namespace qel::meet {
namespace {

using namespace std::chrono_literals;
using meettest::LookupTable;
using meettest::meeting_point_id;
using qel::testing::eventually;
using transport::Endpoint;
using transport::EndpointAddr;
using transport::EndpointId;

constexpr std::uint64_t kStep = 56789012;

std::string hex(const EndpointId& id) {
  return identity::to_hex(id);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Serves probes one after another, as the meeting-point host does; counts the answered ones.
asio::awaitable<void> serve_probes(Endpoint meeting_point, EndpointAddr reply,
                                   std::shared_ptr<std::atomic<int>> answered) {
  for (;;) {
    auto r = co_await answer_probe(meeting_point, reply);
    if (r) {
      ++*answered;
    } else if (r.error().kind == MeetError::Kind::Endpoint) {
      co_return;
    }
  }
}

// A meeting point that speaks the protocol by hand: reads the probe, sends `reply` as it is and
// reports how the prober closed.
asio::awaitable<transport::CloseReason> hand_server(Endpoint ep, std::vector<std::uint8_t> reply,
                                                    bool answer) {
  auto incoming = co_await endpoint::accept_incoming(ep);
  if (!incoming) {
    throw std::runtime_error("hand server: endpoint closed");
  }
  auto connecting = co_await incoming->accept();
  if (!connecting) {
    throw std::runtime_error("hand server: " + connecting.error().display());
  }
  auto conn = co_await connecting->handshake();
  if (!conn) {
    throw std::runtime_error("hand server: " + conn.error().display());
  }
  auto stream = co_await conn->accept_bi();
  if (!stream) {
    throw std::runtime_error("hand server: " + stream.error().display());
  }
  auto& [send, recv] = *stream;
  (void)co_await recv.read_to_end(MAX_PROBE_LEN);
  if (answer) {
    (void)co_await send.write_all(reply);
    (void)send.finish();
  }
  co_return co_await conn->closed();
}

// A prober that sends a probe of `size` bytes to `meeting_point` and reads the reply.
asio::awaitable<void> probe_of_size(Endpoint ep, EndpointAddr meeting_point, std::size_t size) {
  auto conn = co_await endpoint::connect_endpoint(ep, meeting_point,
                                                  endpoint::alpn(endpoint::PAIR_MEET_ALPN));
  if (!conn) {
    co_return;
  }
  auto stream = co_await conn->open_bi();
  if (!stream) {
    co_return;
  }
  auto& [send, recv] = *stream;
  (void)co_await send.write_all(std::vector<std::uint8_t>(size, PROBE_BYTE));
  (void)send.finish();
  (void)co_await recv.read_to_end(8192);
  conn->close(0, std::vector<std::uint8_t>{'m', 'e', 't'});
}

// The reply as the server sends it: a length field, then `body` (the two may disagree).
std::vector<std::uint8_t> framed(std::uint32_t len, std::string_view body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(len >> shift));
  }
  for (char ch : body) {
    out.push_back(static_cast<std::uint8_t>(ch));
  }
  return out;
}
std::vector<std::uint8_t> framed(std::string_view body) {
  return framed(static_cast<std::uint32_t>(body.size()), body);
}

// The meeting point serves one probe connection at a time: a prober that dialled both of its
// addresses could leave it serving the attempt the prober dropped. Tests dial one.
EndpointAddr one_address(const Endpoint& mp) {
  return qel::testing::first_address(endpoint::endpoint_addr(mp));
}

// One runtime of two workers and the in-process lookup table for every endpoint bound with
// no_mdns = false.
class Meet : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QEL_NTP_SERVER", "off", 1);
    meettest::use_lookup_table(table_);
  }
  void TearDown() override {
    for (auto& ep : bound_) {
      rt_.block_on(endpoint::close_endpoint(ep));
    }
    bound_.clear();
    rt_.shutdown();
    endpoint::reset_local_lookup_factory();
  }

  Endpoint keep(Endpoint ep) {
    bound_.push_back(ep);
    return ep;
  }
  Endpoint loopback(std::string_view alpn, bool no_mdns = false) {
    return keep(rt_.block_on(meettest::bind_loopback(alpn, no_mdns)));
  }
  Endpoint meeting_point(std::string_view name, std::uint64_t step) {
    auto ep = rt_.block_on(meet_serve(std::string(name), step, endpoint::RelayChoice::disabled(),
                                      false, endpoint::EndpointBindMode::loopback()));
    // The test cannot go on without it: a failed start ends the test (GoogleTest reports the
    // throw).
    if (!ep)
      throw std::runtime_error("meeting point: " + ep.error().debug());
    return keep(*ep);
  }
  // The seed holder's main endpoint, accepting pairing connections.
  Endpoint main_endpoint() {
    Endpoint ep = loopback(endpoint::PAIR_ALPN, true);
    rt_.spawn(meettest::accept_all(ep, main_accepted_));
    return ep;
  }
  void serve(Endpoint mp, EndpointAddr reply) {
    rt_.spawn(serve_probes(std::move(mp), std::move(reply), answered_));
  }

  std::shared_ptr<LookupTable> table_ = std::make_shared<LookupTable>();
  runtime::Runtime rt_{runtime::RuntimeConfig{.workers = 2}};
  std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> main_accepted_ = std::make_shared<std::atomic<int>>(0);
  std::vector<Endpoint> bound_;
};

TEST(MeetIdentity, DerivedFromTheDigestUnderItsOwnLabel) {
  // SHA-256 of the 33-byte label and the digest of ("tandrove", 56789012), computed outside
  // this code base.
  const auto id = derive_rendezvous_id(rendezvous::rendezvous_digest("tandrove", kStep));
  EXPECT_EQ(identity::to_hex(id.secret_bytes()),
            "9c381e2dbf28865bb72c5ac725881b468f8835823b7b1c16e71a960555b8d9fb");
  EXPECT_NE(meeting_point_id("tandrove", kStep), meeting_point_id("tandrove", kStep + 1));
  EXPECT_NE(meeting_point_id("tandrove", kStep), meeting_point_id("tandrovf", kStep));
}

TEST(MeetError, TextsOfBothVariants) {
  struct Case {
    MeetError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {MeetError::from_endpoint(endpoint::EndpointError::bind("meet endpoint closed")),
       "rendezvous meet: endpoint bind failed: meet endpoint closed",
       "Endpoint(Bind(\"meet endpoint closed\"))"},
      {MeetError::from_endpoint(endpoint::EndpointError::connect("handshake timed out")),
       "rendezvous meet: connect failed: handshake timed out",
       "Endpoint(Connect(\"handshake timed out\"))"},
      {MeetError::protocol("read len: early eof"),
       "rendezvous meet protocol error: read len: early eof", "Protocol(\"read len: early eof\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST_F(Meet, ServeBindsTheDerivedIdentityForTheMeetProtocolOnly) {
  Endpoint mp = meeting_point("tandrove", kStep);
  EXPECT_EQ(mp.id(), meeting_point_id("tandrove", kStep));
  EXPECT_EQ(endpoint::node_id_hex(mp), hex(meeting_point_id("tandrove", kStep)));

  Endpoint prober = loopback(endpoint::PAIR_ALPN, true);
  auto pairing = rt_.block_on(
      endpoint::connect_endpoint(prober, one_address(mp), endpoint::alpn(endpoint::PAIR_ALPN)));
  ASSERT_FALSE(pairing);
  EXPECT_TRUE(starts_with(pairing.error().display(), "connect failed: "));
}

TEST_F(Meet, ExchangeGetsTheAddressTheServerIsGivenAndClosesWithMet) {
  Endpoint main = main_endpoint();
  Endpoint mp = meeting_point("tandrove", kStep);
  auto served = rt_.spawn(
      [](Endpoint ep, EndpointAddr reply) -> asio::awaitable<std::expected<void, MeetError>> {
        co_return co_await answer_probe(ep, reply);
      }(mp, endpoint::endpoint_addr(main)));

  Endpoint prober = loopback(endpoint::PAIR_ALPN, true);
  auto got = rt_.block_on(meet_exchange(prober, one_address(mp)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, endpoint::endpoint_addr(main));
  EXPECT_NE(got->id, mp.id());
  auto server = served.join_blocking();
  ASSERT_TRUE(server);
  EXPECT_TRUE(*server) << server->error().display();

  // What the prober's close looks like from the meeting point's side.
  Endpoint hand = loopback(endpoint::PAIR_MEET_ALPN, true);
  std::string json = *jsonio::to_compact(endpoint::addr_to_json(endpoint::endpoint_addr(main)));
  auto closed = rt_.spawn(hand_server(hand, framed(json), true));
  ASSERT_TRUE(rt_.block_on(meet_exchange(prober, endpoint::endpoint_addr(hand))));
  auto reason = closed.join_blocking();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, transport::CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(reason->code, 0u);
  EXPECT_EQ(std::string(reason->reason.begin(), reason->reason.end()), "met");
}

// A prober that stays connected however the exchange goes: it sends nothing at all, or sends
// the probe and reads the reply but never closes. Either way the meeting point is free again
// within its limits, and the prober sees the connection end.
TEST_F(Meet, ServerLetsGoOfAProberThatStaysSilentOrNeverCloses) {
  struct Case {
    const char* what;
    bool probes;        // sends the probe and reads the reply
    const char* error;  // the serving call's error, or none
    // Each case shortens only the limit it is about: the other is left long enough for a busy
    // machine, so that the exchange of the second case is not cut short by its own limit.
    AnswerTimings timings;
  };
  const Case cases[] = {
      // A silent prober is let go at the silence limit, long before the exchange's.
      {"silent from the start", false, "rendezvous meet protocol error: probe not sent in time",
       AnswerTimings{.exchange_limit = 30s, .close_wait = 3s, .silence_limit = 300ms}},
      {"never closes after the reply", true, nullptr,
       AnswerTimings{.exchange_limit = PROBE_LIMIT, .close_wait = 300ms}},
  };
  Endpoint main = main_endpoint();
  Endpoint mp = meeting_point("tandrove", kStep);
  Endpoint prober = loopback(endpoint::PAIR_MEET_ALPN, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto served = rt_.spawn([](Endpoint ep, EndpointAddr reply,
                               AnswerTimings t) -> asio::awaitable<std::expected<void, MeetError>> {
      co_return co_await answer_probe(ep, reply, t);
    }(mp, endpoint::endpoint_addr(main), c.timings));
    auto held =
        rt_.block_on([](Endpoint ep, EndpointAddr to,
                        bool probes) -> asio::awaitable<std::optional<transport::CloseReason>> {
          auto conn =
              co_await endpoint::connect_endpoint(ep, to, endpoint::alpn(endpoint::PAIR_MEET_ALPN));
          if (!conn) {
            co_return std::nullopt;
          }
          std::optional<std::pair<transport::SendStream, transport::RecvStream>> kept;
          if (probes) {
            auto stream = co_await conn->open_bi();
            if (!stream) {
              co_return std::nullopt;
            }
            const std::vector<std::uint8_t> probe{PROBE_BYTE};
            (void)co_await stream->first.write_all(probe);
            (void)stream->first.finish();
            if (!co_await stream->second.read_to_end(8192)) {
              co_return std::nullopt;
            }
            kept = std::move(*stream);
          }
          // Far longer than the meeting point's limits, and still short of the idle timeout.
          auto closed = co_await runtime::with_timeout(20s, conn->closed());
          if (!closed) {
            co_return std::nullopt;
          }
          co_return *closed;
        }(prober, one_address(mp), c.probes));
    ASSERT_TRUE(held) << "the meeting point kept the connection";
    auto server = served.join_blocking();
    ASSERT_TRUE(server);
    if (c.error) {
      ASSERT_FALSE(*server);
      EXPECT_EQ(server->error().display(), c.error);
    } else {
      EXPECT_TRUE(*server) << server->error().display();
    }
  }
}

TEST(MeetSlots, PlacesAreBoundedInAllAndPerSource) {
  const transport::TransportAddr a = asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 1);
  const transport::TransportAddr a2 =
      asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 2);
  const transport::TransportAddr b = asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 1);
  ProbeSlots slots(ServeLimits{.at_once = 3, .per_source = 2});
  EXPECT_TRUE(slots.take(a));
  EXPECT_TRUE(slots.take(a));
  EXPECT_FALSE(slots.take(a));  // its source's bound
  EXPECT_TRUE(slots.take(a2));  // another port is another prober
  EXPECT_FALSE(slots.take(b));  // the bound in all
  EXPECT_EQ(slots.in_use(), 3u);
  slots.give_back(a);
  EXPECT_TRUE(slots.take(b));
  EXPECT_FALSE(slots.take(a2));
  slots.give_back(b);
  slots.give_back(b);  // more than it took: nothing
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_TRUE(slots.take(a));
  EXPECT_FALSE(slots.take(a));
}

// Twenty probers that connect and say nothing keep no honest prober out: the meeting point
// serves probes side by side and lets each silent one go at its silence limit. Six more
// connections from one prober get no more than their source's places.
TEST_F(Meet, HoldingProbersKeepNoHonestProbeOut) {
  Endpoint main = main_endpoint();
  Endpoint mp = meeting_point("tandrove", kStep);
  auto outcomes = std::make_shared<std::vector<ProbeOutcome::Kind>>();
  auto mutex = std::make_shared<std::mutex>();
  rt_.spawn([](Endpoint ep, EndpointAddr reply,
               std::shared_ptr<std::vector<ProbeOutcome::Kind>> out,
               std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
    // Made before its co_await: g++ 12 destroys a temporary argument there twice.
    auto serving = serve_probes(ep, reply, ServeLimits{}, [out, m](const ProbeOutcome& o) {
      const std::lock_guard lock(*m);
      out->push_back(o.kind);
    });
    (void)co_await std::move(serving);
  }(mp, endpoint::endpoint_addr(main), outcomes, mutex));
  const auto count = [&](ProbeOutcome::Kind kind) {
    const std::lock_guard lock(*mutex);
    return std::count(outcomes->begin(), outcomes->end(), kind);
  };

  // Each holder dials from its own endpoint and keeps its connection, silent.
  constexpr int kHolders = 20;
  std::vector<transport::Connection> held;
  for (int i = 0; i < kHolders; ++i) {
    Endpoint holder = loopback(endpoint::PAIR_MEET_ALPN, true);
    auto conn = rt_.block_on(endpoint::connect_endpoint(holder, one_address(mp),
                                                        endpoint::alpn(endpoint::PAIR_MEET_ALPN)));
    ASSERT_TRUE(conn) << conn.error().display();
    held.push_back(*conn);
  }
  Endpoint prober = loopback(endpoint::PAIR_ALPN, true);
  int found = 0;
  for (int i = 0; i < 6; ++i) {
    auto got =
        rt_.block_on(runtime::with_timeout(PROBE_LIMIT, meet_exchange(prober, one_address(mp))));
    found += got && *got ? 1 : 0;
  }
  EXPECT_EQ(found, 6);
  EXPECT_TRUE(eventually([&] { return count(ProbeOutcome::Kind::Answered) == 6; }));
  // The holders are let go at the silence limit, each told as a failed probe.
  EXPECT_TRUE(eventually([&] { return count(ProbeOutcome::Kind::Failed) == kHolders; }));

  // One prober's connections beyond its source's bound are refused at once (held silent long
  // enough here that none of its places comes free meanwhile).
  Endpoint other = meeting_point("tandrove", kStep + 1);
  auto refusals = std::make_shared<std::atomic<int>>(0);
  rt_.spawn([](Endpoint ep, EndpointAddr reply,
               std::shared_ptr<std::atomic<int>> refused) -> asio::awaitable<void> {
    const ServeLimits patient{.timings = {.exchange_limit = 60s, .silence_limit = 60s}};
    auto serving = serve_probes(ep, reply, patient, [refused](const ProbeOutcome& o) {
      *refused += o.kind == ProbeOutcome::Kind::Refused ? 1 : 0;
    });
    (void)co_await std::move(serving);
  }(other, endpoint::endpoint_addr(main), refusals));
  Endpoint greedy = loopback(endpoint::PAIR_MEET_ALPN, true);
  std::vector<transport::Connection> greedy_held;
  int refused = 0;
  for (std::size_t i = 0; i < ServeLimits{}.per_source + 2; ++i) {
    auto conn = rt_.block_on(endpoint::connect_endpoint(greedy, one_address(other),
                                                        endpoint::alpn(endpoint::PAIR_MEET_ALPN)));
    if (conn) {
      greedy_held.push_back(*conn);
    } else {
      ++refused;
    }
  }
  // The meeting point's own handshake flight goes out before its serving loop sees the attempt,
  // so the prober's side may complete and only then hear the refusal as the connection's close.
  const auto closed_since = [&] {
    return std::count_if(
        greedy_held.begin(), greedy_held.end(),
        [](const transport::Connection& c) { return c.close_reason().has_value(); });
  };
  EXPECT_TRUE(eventually([&] { return refused + closed_since() == 2; }))
      << refused << " refused, " << closed_since() << " closed since";
  // The refusal closes the attempt before the serving loop reports it, on another thread.
  EXPECT_TRUE(eventually([&] { return *refusals == 2; })) << *refusals << " refusals reported";
}

// A joiner probes the steps around its own, and the holder serves two of them: the probe that
// loses is dropped by the joiner, which the meeting point tells apart from a failure.
TEST_F(Meet, AJoinersSiblingProbeIsToldAsLeftNotFailed) {
  Endpoint main = main_endpoint();
  auto outcomes = std::make_shared<std::vector<ProbeOutcome>>();
  auto mutex = std::make_shared<std::mutex>();
  for (std::uint64_t step : {kStep - 1, kStep}) {
    rt_.spawn([](Endpoint ep, EndpointAddr reply, std::shared_ptr<std::vector<ProbeOutcome>> out,
                 std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
      auto serving = serve_probes(ep, reply, ServeLimits{}, [out, m](const ProbeOutcome& o) {
        const std::lock_guard lock(*m);
        out->push_back(o);
      });
      (void)co_await std::move(serving);
    }(meeting_point("tandrove", step), qel::testing::first_address(endpoint::endpoint_addr(main)),
                                                outcomes, mutex));
  }
  Endpoint joiner = loopback(endpoint::PAIR_ALPN);
  constexpr int kJoins = 5;
  std::vector<transport::Connection> pairing;
  for (int i = 0; i < kJoins; ++i) {
    auto conn = rt_.block_on(meet_probe_window(joiner, "tandrove", kStep));
    ASSERT_TRUE(conn) << conn.error().display();
    pairing.push_back(*conn);
  }
  // Every window was answered. Its sibling probe reaches the other meeting point only if the
  // joiner had dialled it before the answer came: on a busy machine the answer can come first,
  // and the joiner then gives the sibling up before it sends a packet. Those that arrived are
  // answered or let go, each within moments.
  const auto count = [&](ProbeOutcome::Kind kind) {
    const std::lock_guard lock(*mutex);
    return std::count_if(outcomes->begin(), outcomes->end(),
                         [kind](const ProbeOutcome& o) { return o.kind == kind; });
  };
  ASSERT_TRUE(eventually([&] { return count(ProbeOutcome::Kind::Answered) >= kJoins; }));
  (void)eventually(
      [&] {
        const std::lock_guard lock(*mutex);
        return outcomes->size() >= 2 * kJoins;
      },
      5s);
  const std::lock_guard lock(*mutex);
  int answered = 0;
  for (const ProbeOutcome& o : *outcomes) {
    EXPECT_NE(o.kind, ProbeOutcome::Kind::Failed) << o.error.display();
    answered += o.kind == ProbeOutcome::Kind::Answered ? 1 : 0;
  }
  EXPECT_GE(answered, kJoins);
}

TEST_F(Meet, ServerReadsProbesUpToItsBound) {
  struct Case {
    std::size_t size;
    const char* error_prefix;  // nullptr: answered
  };
  const Case cases[] = {
      {1, nullptr},
      {MAX_PROBE_LEN, nullptr},
      {MAX_PROBE_LEN + 1, "rendezvous meet protocol error: read probe: "},
  };
  Endpoint main = main_endpoint();
  Endpoint prober = loopback(endpoint::PAIR_ALPN, true);
  for (const auto& c : cases) {
    Endpoint mp = meeting_point("tandrove", kStep + c.size);
    auto served = rt_.spawn(
        [](Endpoint ep, EndpointAddr reply) -> asio::awaitable<std::expected<void, MeetError>> {
          co_return co_await answer_probe(ep, reply);
        }(mp, endpoint::endpoint_addr(main)));
    rt_.block_on(probe_of_size(prober, one_address(mp), c.size));
    auto r = served.join_blocking();
    ASSERT_TRUE(r);
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(*r) << c.size << ": " << r->error().display();
    } else {
      ASSERT_FALSE(*r) << c.size;
      EXPECT_TRUE(starts_with(r->error().display(), c.error_prefix)) << r->error().display();
    }
  }
}

TEST_F(Meet, ExchangeRefusesRepliesThatAreNoAddress) {
  const std::string id_hex = hex(meeting_point_id("tandrove", kStep));
  const std::string addr = R"({"id":")" + id_hex + R"(","addrs":[{"Ip":"127.0.0.1:4433"}]})";
  std::string at_limit = R"({"id":")" + id_hex + R"(","addrs":[]})";
  at_limit.resize(MAX_REPLY_LEN, ' ');
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    const char* error_prefix;  // nullptr: the address is returned
  };
  const Case cases[] = {
      {"an address", framed(addr), nullptr},
      {"length at the limit", framed(at_limit), nullptr},
      {"length above the limit", framed(MAX_REPLY_LEN + 1, at_limit + " "),
       "rendezvous meet protocol error: meet reply too large: 4097"},
      {"largest length", framed(0xFFFFFFFFu, ""),
       "rendezvous meet protocol error: meet reply too large: 4294967295"},
      {"no json", framed("not json!"), "rendezvous meet protocol error: decode addr: "},
      {"no addrs", framed(R"({"id":")" + id_hex + R"("})"),
       "rendezvous meet protocol error: decode addr: "},
      {"no id", framed(R"({"addrs":[]})"), "rendezvous meet protocol error: decode addr: "},
      {"id not a text", framed(R"({"id":1,"addrs":[]})"),
       "rendezvous meet protocol error: decode addr: "},
      {"short reply", framed(10, "abc"), "rendezvous meet protocol error: read addr: "},
      {"short length", {0, 0}, "rendezvous meet protocol error: read len: "},
      {"no reply", {}, "rendezvous meet protocol error: read len: "},
  };
  Endpoint prober = loopback(endpoint::PAIR_ALPN, true);
  for (const auto& c : cases) {
    Endpoint hand = loopback(endpoint::PAIR_MEET_ALPN, true);
    auto closed = rt_.spawn(hand_server(hand, c.reply, true));
    auto got = rt_.block_on(meet_exchange(prober, endpoint::endpoint_addr(hand)));
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      EXPECT_EQ(hex(got->id), id_hex) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(starts_with(got.error().display(), c.error_prefix))
          << c.what << ": " << got.error().display();
    }
    // Only a prober that got an address closes with "met"; the others just let go.
    auto reason = closed.join_blocking();
    ASSERT_TRUE(reason);
    EXPECT_EQ(std::string(reason->reason.begin(), reason->reason.end()),
              c.error_prefix == nullptr ? "met" : "")
        << c.what;
  }
}

TEST_F(Meet, ExchangeWithAnUnreachableMeetingPointIsAnEndpointError) {
  Endpoint prober = loopback(endpoint::PAIR_ALPN, true);
  auto got = rt_.block_on(meet_exchange(prober, EndpointAddr(meeting_point_id("tandrove", kStep))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, MeetError::Kind::Endpoint);
  EXPECT_TRUE(starts_with(got.error().display(), "rendezvous meet: connect failed: "))
      << got.error().display();
}

TEST_F(Meet, ProbeGivesUpAtItsLimit) {
  Endpoint silent = loopback(endpoint::PAIR_MEET_ALPN);
  // Takes one connection and says nothing; true once that connection has gone. On a busy machine
  // the limit can end the probe while its handshake is still under way, and the server then sees
  // the connection go as a failed handshake.
  auto gone = rt_.spawn([](Endpoint ep) -> asio::awaitable<bool> {
    auto incoming = co_await endpoint::accept_incoming(ep);
    if (!incoming) {
      co_return false;
    }
    auto connecting = co_await incoming->accept();
    if (!connecting) {
      co_return true;
    }
    auto conn = co_await connecting->handshake();
    if (conn) {
      (void)co_await conn->closed();
    }
    co_return true;
  }(silent));
  Endpoint prober = loopback(endpoint::PAIR_ALPN, false);
  auto got = rt_.block_on(probe_task(prober, silent.id(), 300ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MeetError::protocol("meet probe timed out"));
  // The abandoned connection is released, so the silent server sees it go.
  auto seen = gone.join_blocking();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
}

TEST_F(Meet, ServerClosedEndsTheCallWithItsOwnText) {
  Endpoint mp = meeting_point("tandrove", kStep);
  rt_.block_on(endpoint::close_endpoint(mp));
  auto r = rt_.block_on(answer_probe(mp, EndpointAddr(mp.id())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

TEST_F(Meet, WindowFindsTheServerOfTheNeighbouringStepsOnly) {
  struct Case {
    std::int64_t prober_offset;
    bool found;
  };
  const Case cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  Endpoint main = main_endpoint();
  Endpoint mp = meeting_point("tandrove", kStep);
  // One address in the answer, so that the main endpoint counts one connection per answer.
  serve(mp, qel::testing::first_address(endpoint::endpoint_addr(main)));
  Endpoint joiner = loopback(endpoint::PAIR_ALPN);
  int answers = 0;
  // Kept open so that the main endpoint completes each handshake it is counted by.
  std::vector<transport::Connection> pairing;
  for (const auto& c : cases) {
    const std::uint64_t step = kStep + c.prober_offset;
    auto conn = rt_.block_on(meet_probe_window(joiner, "tandrove", step));
    if (c.found) {
      ++answers;
      ASSERT_TRUE(conn) << c.prober_offset << ": " << conn.error().display();
      // The connection goes to the main endpoint with the pairing protocol, not to the meeting
      // point.
      EXPECT_EQ(conn->remote_id(), main.id());
      EXPECT_EQ(conn->alpn(), endpoint::alpn(endpoint::PAIR_ALPN));
      pairing.push_back(*conn);
    } else {
      ASSERT_FALSE(conn) << c.prober_offset;
      EXPECT_TRUE(starts_with(conn.error().display(), "rendezvous meet: connect failed: "))
          << conn.error().display();
    }
  }
  EXPECT_TRUE(eventually([&] { return *answered_ == answers; }));
  EXPECT_TRUE(eventually([&] { return *main_accepted_ == answers; }));
  // A name is part of the place: the same step under another name finds nothing.
  EXPECT_FALSE(rt_.block_on(meet_probe_window(joiner, "tandrovf", kStep)));
}

TEST_F(Meet, WindowAtStepZeroProbesItsFirstMeetingPointTwice) {
  Endpoint joiner = loopback(endpoint::PAIR_ALPN);
  EXPECT_FALSE(rt_.block_on(meet_probe_window(joiner, "tandrove", 0)));
  EXPECT_EQ(table_->resolves(meeting_point_id("tandrove", 0)), 2);
  EXPECT_EQ(table_->resolves(meeting_point_id("tandrove", 1)), 1);
}

TEST_F(Meet, FirstAnswerWinsWithoutWaitingForTheOtherProbes) {
  table_->set_behaviour(meeting_point_id("tandrove", kStep - 1), {.stall = true});
  table_->set_behaviour(meeting_point_id("tandrove", kStep + 1), {.stall = true});
  Endpoint main = main_endpoint();
  serve(meeting_point("tandrove", kStep), endpoint::endpoint_addr(main));
  Endpoint joiner = loopback(endpoint::PAIR_ALPN);

  const auto start = std::chrono::steady_clock::now();
  auto conn = rt_.block_on(meet_probe_window(joiner, "tandrove", kStep));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), main.id());
  EXPECT_LT(took, PROBE_LIMIT);
  // The two probes still waiting were aborted.
  EXPECT_TRUE(eventually([&] { return table_->cancelled() == 2; }));
}

TEST_F(Meet, AllProbesFailingReportTheOneThatFinishedLast) {
  struct Case {
    std::chrono::milliseconds before, at, after;
    std::int64_t last_offset;
  };
  const Case cases[] = {
      {300ms, 20ms, 150ms, -1},
      {20ms, 150ms, 300ms, +1},
      {150ms, 300ms, 20ms, 0},
  };
  Endpoint joiner = loopback(endpoint::PAIR_ALPN);
  for (const auto& c : cases) {
    table_->set_behaviour(meeting_point_id("tandrove", kStep - 1), {.delay = c.before});
    table_->set_behaviour(meeting_point_id("tandrove", kStep), {.delay = c.at});
    table_->set_behaviour(meeting_point_id("tandrove", kStep + 1), {.delay = c.after});
    auto conn = rt_.block_on(meet_probe_window(joiner, "tandrove", kStep));
    ASSERT_FALSE(conn);
    const std::string last = hex(meeting_point_id("tandrove", kStep + c.last_offset));
    EXPECT_NE(conn.error().display().find(last), std::string::npos)
        << c.last_offset << ": " << conn.error().display();
  }
}

TEST_F(Meet, FoundAddressThatCannotBeDialledIsAnEndpointError) {
  // The meeting point answers with an address nobody listens at for pairing.
  Endpoint meet_only = loopback(endpoint::PAIR_MEET_ALPN, true);
  serve(meeting_point("tandrove", kStep), endpoint::endpoint_addr(meet_only));
  Endpoint joiner = loopback(endpoint::PAIR_ALPN);
  auto conn = rt_.block_on(meet_probe_window(joiner, "tandrove", kStep));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, MeetError::Kind::Endpoint);
  EXPECT_EQ(conn.error().endpoint.kind, endpoint::EndpointError::Kind::Connect);
}

// The whole road over the real local-network lookup, inside a private network namespace.
TEST(MeetOverLocalNetwork, JoinerFindsTheHolderByNameAndStep) {
  QEL_ENTER_PRIVATE_NETNS_OR_SKIP();
  ::setenv("QEL_NTP_SERVER", "off", 1);
  runtime::Runtime rt(runtime::RuntimeConfig{.workers = 2});
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::atomic<int>>(0);
  std::vector<Endpoint> eps;
  Endpoint main = rt.block_on(meettest::bind_loopback(endpoint::PAIR_ALPN, true));
  eps.push_back(main);
  rt.spawn(meettest::accept_all(main, accepted));
  auto mp = rt.block_on(meet_serve("tandrove", kStep, endpoint::RelayChoice::disabled(), false,
                                   endpoint::EndpointBindMode::loopback()));
  ASSERT_TRUE(mp) << mp.error().display();
  eps.push_back(*mp);
  rt.spawn(serve_probes(*mp, endpoint::endpoint_addr(main), answered));
  Endpoint joiner = rt.block_on(meettest::bind_loopback(endpoint::PAIR_ALPN, false));
  eps.push_back(joiner);

  auto conn = rt.block_on(meet_probe_window(joiner, "tandrove", kStep + 1));
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), main.id());
  auto missed = rt.block_on(meet_probe_window(joiner, "tandrove", kStep + 2));
  EXPECT_FALSE(missed);

  for (auto& ep : eps) {
    rt.block_on(endpoint::close_endpoint(ep));
  }
}

}  // namespace
}  // namespace qel::meet

namespace qel::meet {
namespace {

using transport::testing::LinkedNetns;

// The meeting point's side on the peer machine, run on the child's one thread: binds a meeting
// point endpoint on port 7500 of every address and runs `serve` with it.
int peer_meeting_point(int channel, std::function<asio::awaitable<void>(Endpoint)> serve) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto mp = co_await meet_serve("tandrove", kStep, endpoint::RelayChoice::disabled(), true,
                                      endpoint::EndpointBindMode::fixed_port(7500));
        if (mp) {
          (void)::write(channel, "p", 1);
          co_await serve(*mp);
          co_await endpoint::close_endpoint(*mp);
        }
        done = true;
      },
      asio::detached);
  while (!done) {
    io.run_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The meeting point of step kStep on the peer machine, as the prober dials it.
EndpointAddr peer_meeting_point_addr() {
  const EndpointId id = derive_rendezvous_id(rendezvous::rendezvous_digest("tandrove", kStep))
                            .public_key()
                            .to_bytes();
  return EndpointAddr(
      id, {asio::ip::udp::endpoint(asio::ip::make_address(LinkedNetns::kPeerV4), 7500)});
}

// A seed holder's address as its machine sees it: its link's address and its loopback twins.
EndpointAddr holder_addr() {
  const EndpointId id =
      derive_rendezvous_id(rendezvous::rendezvous_digest("holder", 1)).public_key().to_bytes();
  EndpointAddr addr(id);
  for (const char* ip : {LinkedNetns::kPeerV4, "127.0.0.1", "::1", "fe80::99"}) {
    addr.add(asio::ip::udp::endpoint(asio::ip::make_address(ip), 7600));
  }
  return addr;
}

const EndpointAddr kReachable = [] {
  EndpointAddr a = holder_addr();
  return EndpointAddr(
      a.id, {asio::ip::udp::endpoint(asio::ip::make_address(LinkedNetns::kPeerV4), 7600)});
}();

// Probes the peer's meeting point by hand and returns the reply's JSON text, unfiltered.
asio::awaitable<std::string> raw_reply(Endpoint prober) {
  auto conn = co_await endpoint::connect_endpoint(prober, peer_meeting_point_addr(),
                                                  endpoint::alpn(endpoint::PAIR_MEET_ALPN));
  if (!conn) {
    co_return std::string("connect: ") + conn.error().display();
  }
  auto stream = co_await conn->open_bi();
  if (!stream) {
    co_return std::string("open_bi");
  }
  const std::vector<std::uint8_t> probe{PROBE_BYTE};
  (void)co_await stream->first.write_all(probe);
  (void)stream->first.finish();
  auto got = co_await stream->second.read_to_end(8192);
  conn->close(MET_CLOSE_CODE, std::vector<std::uint8_t>{'m', 'e', 't'});
  if (!got || got->size() < 4) {
    co_return std::string("read");
  }
  co_return std::string(got->begin() + 4, got->end());
}

class MeetAcrossTheLink : public ::testing::Test {
 protected:
  void SetUp() override { QEL_ENTER_PRIVATE_NETNS_OR_SKIP(); }

  void start_peer(std::function<int(int)> body) {
    if (auto err = peer_.start(std::move(body))) {
      FAIL() << *err;
    }
    ASSERT_EQ(peer_.hear(), 'p');
    ::setenv("QEL_NTP_SERVER", "off", 1);
    rt_.emplace(runtime::RuntimeConfig{.workers = 2});
    // Bound on every address: loopback alone cannot reach the other machine.
    auto bound = rt_->block_on(endpoint::bind_endpoint(
        identity::Identity::generate(), endpoint::RelayChoice::disabled(), true,
        {endpoint::alpn(endpoint::PAIR_ALPN)}, endpoint::EndpointBindMode::default_addrs()));
    ASSERT_TRUE(bound) << bound.error().display();
    prober_ = *bound;
  }
  void TearDown() override {
    if (rt_) {
      if (prober_.id() != transport::EndpointId{}) {
        rt_->block_on(endpoint::close_endpoint(prober_));
      }
      rt_.reset();
    }
  }

  LinkedNetns peer_;
  std::optional<runtime::Runtime> rt_;
  Endpoint prober_;
};

// A prober on another machine is told only the addresses it can reach.
TEST_F(MeetAcrossTheLink, MeetingPointRepliesWithoutItsMachinesLoopback) {
  start_peer([](int channel) {
    return peer_meeting_point(channel, [](Endpoint mp) -> asio::awaitable<void> {
      (void)co_await answer_probe(mp, holder_addr());
    });
  });
  // Read the reply as it is sent, without the prober's own filtering.
  const std::string reply = rt_->block_on(raw_reply(prober_));
  auto json = jsonio::parse_value(reply);
  ASSERT_TRUE(json) << reply;
  auto addr = endpoint::addr_from_json(*json);
  ASSERT_TRUE(addr) << reply;
  EXPECT_EQ(*addr, kReachable) << reply;
  EXPECT_EQ(peer_.wait(), 0);
}

// A meeting point on another machine that still sends its loopback addresses: the prober keeps
// only what reaches that machine.
TEST_F(MeetAcrossTheLink, ProberIgnoresLoopbackAddressesFromAnotherMachine) {
  start_peer([](int channel) {
    return peer_meeting_point(channel, [](Endpoint mp) -> asio::awaitable<void> {
      auto json = jsonio::to_compact(endpoint::addr_to_json(holder_addr()));
      (void)co_await hand_server(mp, framed(*json), true);
    });
  });
  auto found = rt_->block_on(meet_exchange(prober_, peer_meeting_point_addr()));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, kReachable);
  EXPECT_EQ(peer_.wait(), 0);
}

}  // namespace
}  // namespace qel::meet
