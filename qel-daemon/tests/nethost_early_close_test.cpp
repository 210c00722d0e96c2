// The network host and peers that close their connection the moment the handshake is done: each
// such connection is still registered, with its "connected" and then its "disconnected" event.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/daemon/frame.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/testing/eventually.hpp"
#include "temp_home.hpp"

namespace qel::nethost {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using qel::testing::identity_of;

std::vector<msg::NetPresenceEvent> events_of(const NetShared& shared) {
  return shared.events.with([](const frame::EventRing& ring) {
    return std::vector<msg::NetPresenceEvent>(ring.entries.begin(), ring.entries.end());
  });
}

class NetHostEarlyCloseTest : public qel::testing::TempHome {
 protected:
  void TearDown() override {
    host_.reset();
    TempHome::TearDown();
  }
  runtime::Runtime peers_{runtime::RuntimeConfig{2, "qel-test-peer", 5s}};
  std::optional<NetHost> host_;
};

TEST_F(NetHostEarlyCloseTest, EveryPeerThatClosesAtOnceIsConnectedThenDisconnected) {
  auto started =
      NetHost::start(NetHostConfig{identity_of(0x42), endpoint::RelayChoice::disabled(), nullptr,
                                   endpoint::EndpointBindMode::loopback(), true});
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  host_.emplace(std::move(*started));
  auto bound =
      qel::testing::bind_loopback(peers_, identity_of(1), {endpoint::alpn(endpoint::NET_ALPN)});
  ASSERT_TRUE(bound.has_value()) << bound.error().debug();
  const transport::Endpoint peer = *bound;

  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    // One address, so that each round is one host connection and one pair of events.
    auto conn = peers_.block_on(
        endpoint::connect_endpoint(peer, qel::testing::first_address(host_->endpoint_addr()),
                                   endpoint::alpn(endpoint::NET_ALPN)));
    ASSERT_TRUE(conn.has_value()) << "round " << i << ": " << conn.error().debug();
    conn->close(0, {});
  }
  const auto& shared = host_->shared();
  const bool all_seen = eventually([&] { return events_of(shared).size() == 2u * kRounds; }, 20s);
  // Per connection id: "connected" first, then "disconnected", and nothing else.
  std::map<std::uint64_t, std::vector<std::string>> by_conn;
  for (const auto& e : events_of(shared))
    by_conn[e.conn_id].push_back(e.kind);
  EXPECT_TRUE(all_seen) << events_of(shared).size() << " events for " << kRounds << " connections";
  EXPECT_EQ(by_conn.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [id, kinds] : by_conn) {
    EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "disconnected"}))
        << "connection " << id;
  }
  EXPECT_TRUE(eventually(
      [&] { return shared.connections.with([](const auto& map) { return map.empty(); }); }));
}

}  // namespace
}  // namespace qel::nethost
