/*
 * Tests how endpoints bind, connect and fail, how their errors and relay choices behave, and the
 * JSON form of endpoint addresses. The EndpointTest fixture owns a two-worker runtime and binds
 * endpoints with relays disabled. It remembers each successful bind, closes them all in TearDown
 * and resets the local lookup factory there. accept_one runs the listening side as a spawned task
 * that is joined after the dial, so one test can drive both ends of a connection. The plain TEST
 * groups at the end need no runtime and check error texts, relay map sharing and address JSON
 * rules.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include "net_test_support.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"

namespace qel::endpoint {
namespace {

using namespace std::chrono_literals;
using qel::testing::identity_of;

class EndpointTest : public ::testing::Test {
 protected:
  // Every endpoint bound through bind() is closed here, including one the test already closed
  // itself. Resetting the factory keeps a factory set by one test from carrying into the next.
  void TearDown() override {
    for (auto& ep : bound_) {
      rt.block_on(close_endpoint(ep));
    }
    reset_local_lookup_factory();
  }

  // no_mdns defaults to true, so a test touches the local-network lookup only when it asks to.
  // With relays disabled, an endpoint's address lists only its own sockets.
  std::expected<transport::Endpoint, EndpointError> bind(std::uint8_t key, std::vector<Bytes> alpns,
                                                         EndpointBindMode mode,
                                                         bool no_mdns = true) {
    auto ep = rt.block_on(
        bind_endpoint(identity_of(key), RelayChoice::disabled(), no_mdns, std::move(alpns), mode));
    if (ep) {
      bound_.push_back(*ep);
    }
    return ep;
  }

  transport::Endpoint bind_loopback(std::uint8_t key, std::vector<Bytes> alpns) {
    auto ep = bind(key, std::move(alpns), EndpointBindMode::loopback());
    EXPECT_TRUE(ep) << ep.error().debug();
    // A failed bind is already reported as a test failure, and the default Endpoint lets the test
    // body go on instead of dereferencing an empty result.
    return ep ? *ep : transport::Endpoint{};
  }

  // Accepts one incoming attempt and runs its handshake, in the background.
  runtime::JoinHandle<std::expected<transport::Connection, transport::Error>> accept_one(
      transport::Endpoint ep) {
    // The endpoint is passed as a parameter, not captured, because a coroutine lambda copies its
    // parameters into its frame, while captures would die with the temporary lambda.
    return rt.spawn([](transport::Endpoint listener)
                        -> asio::awaitable<std::expected<transport::Connection, transport::Error>> {
      auto incoming = co_await accept_incoming(listener);
      if (!incoming) {
        // When no attempt comes, as after a close, this reports a Closed error. Accept and
        // handshake errors pass through as they are.
        co_return std::unexpected(transport::Error{transport::Error::Kind::Closed, "closed"});
      }
      auto connecting = co_await incoming->accept();
      if (!connecting) {
        co_return std::unexpected(connecting.error());
      }
      co_return co_await connecting->handshake();
    }(std::move(ep)));
  }

  // The accept task from accept_one runs on these workers while block_on drives the dial.
  runtime::Runtime rt{runtime::RuntimeConfig{.workers = 2}};

 private:
  std::vector<transport::Endpoint> bound_;
};

// Only a UDP socket address on loopback with a nonzero port counts. Relay and custom addresses
// fail the check.
bool is_loopback_ip(const transport::TransportAddr& a) {
  const auto* ip = std::get_if<asio::ip::udp::endpoint>(&a);
  return ip != nullptr && ip->address().is_loopback() && ip->port() != 0;
}

TEST_F(EndpointTest, TwoLoopbackEndpointsConnectThroughTheirAddresses) {
  auto a = bind_loopback(1, {alpn(PAIR_ALPN)});
  auto b = bind_loopback(2, {alpn(NET_ALPN), alpn(PAIR_ALPN)});
  const transport::EndpointAddr addr_a = endpoint_addr(a);
  const transport::EndpointAddr addr_b = endpoint_addr(b);
  for (const auto* addr : {&addr_a, &addr_b}) {
    ASSERT_EQ(addr->addrs.size(), 2u);  // 127.0.0.1 and ::1, no relay
    EXPECT_TRUE(std::all_of(addr->addrs.begin(), addr->addrs.end(), is_loopback_ip));
  }
  // Distinct ports show that each endpoint bound its own sockets.
  EXPECT_NE(addr_a.ip_addrs()[0].port(), addr_b.ip_addrs()[0].port());
  EXPECT_EQ(addr_b.id, identity_of(2).public_key().to_bytes());

  // The accept is started before dialling, so the handshake finds its peer already waiting.
  auto accepted = accept_one(b);
  auto dialled = rt.block_on(connect_endpoint(a, addr_b, alpn(PAIR_ALPN)));
  ASSERT_TRUE(dialled) << dialled.error().debug();
  auto incoming = accepted.join_blocking();
  // The outer check is for the joined task and the inner one for its handshake result.
  ASSERT_TRUE(incoming && *incoming);
  const transport::Connection& at_b = **incoming;

  EXPECT_EQ(dialled->alpn(), alpn(PAIR_ALPN));
  EXPECT_EQ(at_b.alpn(), alpn(PAIR_ALPN));
  // Each side builds the remote address from its connection, so its id must be the other
  // endpoint's key.
  const transport::EndpointAddr seen_by_a = remote_endpoint_addr(*dialled);
  const transport::EndpointAddr seen_by_b = remote_endpoint_addr(at_b);
  EXPECT_EQ(seen_by_a.id, addr_b.id);
  EXPECT_EQ(seen_by_b.id, addr_a.id);
  ASSERT_FALSE(seen_by_a.addrs.empty());
  EXPECT_TRUE(std::all_of(seen_by_a.addrs.begin(), seen_by_a.addrs.end(), is_loopback_ip));
  ASSERT_FALSE(seen_by_b.addrs.empty());
  EXPECT_TRUE(std::all_of(seen_by_b.addrs.begin(), seen_by_b.addrs.end(), is_loopback_ip));
}

TEST_F(EndpointTest, ATakenPortFailsToBind) {
  // A plain UDP socket holds the port for the length of the test.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The zeroed address means any interface and port 0, which lets the OS pick a free port;
  // getsockname then reads that port back.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::uint16_t port = ntohs(any.sin_port);
  // The port is still held by holder, so binding it fixed must fail.
  auto ep = bind(3, {alpn(PAIR_ALPN)}, EndpointBindMode::fixed_port(port));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().kind, EndpointError::Kind::Bind);
  EXPECT_TRUE(ep.error().display().starts_with("endpoint bind failed: ")) << ep.error().display();
  EXPECT_TRUE(ep.error().debug().starts_with("Bind(\"")) << ep.error().debug();
  ::close(holder);
}

TEST_F(EndpointTest, AnAlpnThePeerDoesNotAcceptFailsToConnect) {
  auto a = bind_loopback(1, {alpn(PAIR_ALPN)});
  // b accepts only NET_ALPN, so a dial offering PAIR_ALPN fails on both sides.
  auto b = bind_loopback(2, {alpn(NET_ALPN)});
  auto accepted = accept_one(b);
  auto dialled = rt.block_on(connect_endpoint(a, endpoint_addr(b), alpn(PAIR_ALPN)));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind, EndpointError::Kind::Connect);
  EXPECT_TRUE(dialled.error().display().starts_with("connect failed: "))
      << dialled.error().display();
  auto incoming = accepted.join_blocking();
  // The task itself joins, but its handshake result is an error.
  EXPECT_TRUE(incoming && !*incoming);
}

TEST_F(EndpointTest, NodeIdIsTheIdentityKeyAndTheAddressJsonId) {
  auto a = bind_loopback(7, {alpn(PAIR_ALPN)});
  // The hex of identity 7's key must equal the node id and the id written in the address JSON.
  const std::string hex = identity::public_key_hex(identity_of(7).public_key());
  EXPECT_EQ(node_id_hex(a), hex);
  EXPECT_EQ(node_public_key(a), identity_of(7).public_key());
  EXPECT_EQ(addr_to_json(endpoint_addr(a))["id"], hex);
}

TEST_F(EndpointTest, AfterCloseAcceptYieldsNoneAtOnce) {
  auto a = bind_loopback(1, {alpn(PAIR_ALPN)});
  rt.block_on(close_endpoint(a));
  // An empty outer result would mean the one-second timeout fired, and an empty inner one means
  // accept ended with no attempt.
  auto next = rt.block_on(runtime::with_timeout(1s, accept_incoming(a)));
  ASSERT_TRUE(next) << "accept_incoming waited after close";
  EXPECT_FALSE(*next);
}

// Records what the endpoint asks of its local-network lookup.
struct RecordingLookup final : transport::AddressLookup {
  // These are atomic because the endpoint may call the lookup from runtime workers while the test
  // reads the counts.
  std::atomic<int> published{0};
  std::atomic<int> stopped{0};
  void publish(const transport::EndpointAddr&) override { ++published; }
  // Every resolve fails, so this lookup never supplies an address.
  asio::awaitable<std::expected<std::vector<transport::TransportAddr>, transport::Error>> resolve(
      const transport::EndpointId&) override {
    co_return std::unexpected(transport::Error{transport::Error::Kind::Connect, "not known"});
  }
  void stop() override { ++stopped; }
};

// A bind with no_mdns set must not call the factory. One without it calls the factory once and
// publishes at least once. When the factory fails, the whole bind fails with a Bind error carrying
// the factory's text.
TEST_F(EndpointTest, TheLocalNetworkLookupIsAddedOnlyWithoutNoMdns) {
  auto lookup = std::make_shared<RecordingLookup>();
  int made = 0;
  set_local_lookup_factory(
      [&](asio::any_io_executor)
          -> std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error> {
        ++made;
        return lookup;
      });
  ASSERT_TRUE(bind(1, {alpn(PAIR_ALPN)}, EndpointBindMode::loopback(), true));
  EXPECT_EQ(made, 0);
  auto with_lookup = bind(2, {alpn(PAIR_ALPN)}, EndpointBindMode::loopback(), false);
  ASSERT_TRUE(with_lookup);
  EXPECT_EQ(made, 1);
  EXPECT_GE(lookup->published.load(), 1);

  set_local_lookup_factory(
      [](asio::any_io_executor)
          -> std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error> {
        return std::unexpected(transport::Error{transport::Error::Kind::Bind, "no multicast here"});
      });
  auto failed = bind(3, {alpn(PAIR_ALPN)}, EndpointBindMode::loopback(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EndpointError::bind("no multicast here"));
  EXPECT_EQ(failed.error().display(), "endpoint bind failed: no multicast here");
}

// clone of a custom choice copies the shared pointer, which raises the use count by one and keeps
// the same map object. A disabled choice clones to disabled.
TEST(EndpointRelay, CloningACustomChoiceSharesTheMap) {
  auto map = std::make_shared<const transport::RelayMap>(
      transport::RelayMap{{transport::RelayNode{"https://relay.invalid"}}});
  const RelayChoice custom = RelayChoice::custom(map);
  const long before = map.use_count();
  const RelayChoice copy = custom.clone();
  EXPECT_EQ(map.use_count(), before + 1);
  EXPECT_EQ(copy.map.get(), map.get());
  EXPECT_EQ(RelayChoice::disabled().clone().kind, RelayChoice::Kind::Disabled);
}

// display adds a fixed prefix to the text, while debug quotes and escapes it: a "b" becomes
// Bind("a \"b\"").
TEST(EndpointError, TextsAndDebugForms) {
  EXPECT_EQ(EndpointError::bind("address already in use").display(),
            "endpoint bind failed: address already in use");
  EXPECT_EQ(EndpointError::connect("handshake timed out").display(),
            "connect failed: handshake timed out");
  EXPECT_EQ(EndpointError::bind("a \"b\"").debug(), "Bind(\"a \\\"b\\\"\")");
  EXPECT_EQ(EndpointError::connect("x").debug(), "Connect(\"x\")");
}

// ---- address JSON ------------------------------------------------------------------------------

transport::EndpointId key_id(std::uint8_t fill) {
  // The id is the public key bytes of the test identity built from fill.
  return identity_of(fill).public_key().to_bytes();
}

// Each case must write exactly the compact text given and read back to an equal address. Addresses
// keep their given order, and custom data is written as hex, so bytes 0xab and 0x01 become "ab01".
TEST(EndpointAddrJson, RoundTripsEveryKindOfAddress) {
  const transport::EndpointId id = key_id(5);
  const std::string hex = identity::to_hex(id);
  struct Case {
    const char* what;
    transport::EndpointAddr addr;
    std::string compact;
  };
  const Case cases[] = {
      {"no addresses", transport::EndpointAddr(id), R"({"id":")" + hex + R"(","addrs":[]})"},
      {"ip and relay",
       transport::EndpointAddr(
           id, {*transport::parse_socket_addr("127.0.0.1:50312"),
                *transport::parse_socket_addr("[::1]:50313"), transport::RelayUrl{"https://r.x"}}),
       R"({"id":")" + hex +
           R"(","addrs":[{"Ip":"127.0.0.1:50312"},{"Ip":"[::1]:50313"},{"Relay":"https://r.x"}]})"},
      {"custom", transport::EndpointAddr(id, {transport::CustomAddr{9, {0xab, 0x01}}}),
       R"({"id":")" + hex + R"(","addrs":[{"Custom":{"kind":9,"data":"ab01"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const jsonio::Json json = addr_to_json(c.addr);
    EXPECT_EQ(jsonio::to_compact(json).value_or(""), c.compact);
    auto back = addr_from_json(json);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c.addr);
  }
}

TEST(EndpointAddrJson, ReadingRules) {
  const std::string hex = identity::to_hex(key_id(5));
  // 32 bytes whose y coordinate has no x on the curve.
  std::array<std::uint8_t, 32> not_a_point{};
  // The loop raises the first byte from 2 until from_bytes rejects the array, stopping after 255.
  // The assertion below fails if every value was accepted.
  for (int y = 2; identity::PublicKey::from_bytes(not_a_point) && y < 256; ++y) {
    not_a_point[0] = static_cast<std::uint8_t>(y);
  }
  ASSERT_FALSE(identity::PublicKey::from_bytes(not_a_point));
  const std::string bad_key = identity::to_hex(not_a_point);
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Every case marked ok must give exactly one address, including the duplicate case, whose two
  // equal entries collapse to one.
  const Case cases[] = {
      {"other keys are ignored",
       R"({"id":")" + hex + R"(","addrs":[{"Ip":"127.0.0.1:1"}],"extra":1})", true},
      {"duplicate addresses collapse",
       R"({"id":")" + hex + R"(","addrs":[{"Ip":"127.0.0.1:1"},{"Ip":"127.0.0.1:1"}]})", true},
      {"missing id", R"({"addrs":[]})", false},
      {"missing addrs", R"({"id":")" + hex + R"("})", false},
      {"unknown kind", R"({"id":")" + hex + R"(","addrs":[{"Tcp":"127.0.0.1:1"}]})", false},
      {"two keys in one element",
       R"({"id":")" + hex + R"(","addrs":[{"Ip":"127.0.0.1:1","Relay":"u"}]})", false},
      {"ip not a socket address", R"({"id":")" + hex + R"(","addrs":[{"Ip":"localhost"}]})", false},
      {"id not hex", R"({"id":"xyz","addrs":[]})", false},
      {"id too short", R"({"id":")" + hex.substr(2) + R"(","addrs":[]})", false},
      {"id no valid key", R"({"id":")" + bad_key + R"(","addrs":[]})", false},
      {"not an object", R"([1])", false},
      {"relay https url", R"({"id":")" + hex + R"(","addrs":[{"Relay":"https://relay.example/"}]})",
       true},
      {"relay http url with port",
       R"({"id":")" + hex + R"(","addrs":[{"Relay":"HTTP://[::1]:3340"}]})", true},
      {"relay not a url", R"({"id":")" + hex + R"(","addrs":[{"Relay":"not a url"}]})", false},
      {"relay other scheme", R"({"id":")" + hex + R"(","addrs":[{"Relay":"ftp://relay.example"}]})",
       false},
      {"relay without host", R"({"id":")" + hex + R"(","addrs":[{"Relay":"https:///x"}]})", false},
      {"relay with bad port",
       R"({"id":")" + hex + R"(","addrs":[{"Relay":"https://relay.example:x/"}]})", false},
      {"relay with a line break",
       R"({"id":")" + hex + R"(","addrs":[{"Relay":"https://relay.example/\nx"}]})", false},
      {"relay empty", R"({"id":")" + hex + R"(","addrs":[{"Relay":""}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto json = jsonio::parse_value(c.text);
    ASSERT_TRUE(json);
    auto addr = addr_from_json(*json);
    // The error text is streamed only when reading failed, to show which rule refused the case.
    EXPECT_EQ(addr.has_value(), c.ok) << (addr ? "" : addr.error().text);
    if (addr) {
      EXPECT_EQ(addr->addrs.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qel::endpoint
