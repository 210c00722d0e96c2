// Mesh admission between two machines on one link: the host's own address, as it hands it to the
// admitted peer, holds only what reaches the host from where that peer runs.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../../qel-net/tests/net_test_support.hpp"
#include "../../qel-net/tests/peer_machine.hpp"
#include "../../transport/tests/mdns_netns.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/seedproofx.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/testing/eventually.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::nethost {
namespace {

using qel::testing::act_on_peer_machine;
using qel::testing::eventually;
using qel::testing::identity_of;
using transport::testing::LinkedNetns;

constexpr std::uint16_t kHostPort = 7620;

const identity::Identity& host_id() {
  static const identity::Identity id = identity_of(0x42);
  return id;
}

std::vector<seedproofx::SubnetKey> keys() {
  return {seedproofx::SubnetKey{"alpha", seedproofx::Bytes(32, 7), std::nullopt, 1}};
}

class FixedKeys final : public AdmissionHook {
 public:
  std::vector<seedproofx::SubnetKey> subnet_keys() const override { return keys(); }
};

// The "Ip" texts of an address JSON.
std::set<std::string> ips_of(const jsonio::Json& address) {
  std::set<std::string> out;
  for (const auto& a : address.at("addrs")) {
    out.insert(a.at("Ip").get<std::string>());
  }
  return out;
}

// Dials the host and runs the dialer's side of the admission; "admitted" or why not.
asio::awaitable<std::string> dial_and_admit(transport::Endpoint ep, transport::EndpointAddr host) {
  endpoint::Bytes alpn = endpoint::alpn(endpoint::NET_ALPN);
  auto conn = co_await endpoint::connect_endpoint(ep, std::move(host), std::move(alpn));
  if (!conn) {
    co_return "connect: " + conn.error().display();
  }
  // Callbacks that send nothing and take nothing: the roster exchange still runs.
  const identity::PublicKey me = identity_of(2).public_key();
  auto admitted = co_await seedproofx::admit(*conn, me, seedproofx::SeedProofRole::Dialer, keys(),
                                             seedproofx::MeshCallbacks{}, jsonio::Json(nullptr));
  co_return admitted ? "admitted" : "refused";
}

// The dialer on the peer machine, run on the child's one thread: waits for the host's go and
// writes the admission's outcome to the channel.
int dialer_on_peer(int channel) {
  return act_on_peer_machine(channel, identity_of(2), endpoint::NET_ALPN, host_id(), kHostPort,
                             dial_and_admit);
}

class AdmissionAcrossTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_ENTER_PRIVATE_NETNS_OR_SKIP();
    ::setenv("QEL_NTP_SERVER", "off", 1);
  }

  // The host's accept path on every address of this machine, with an admission hook and a roster
  // callback that notes the own address it is given.
  void start_host() {
    rt_.emplace(runtime::RuntimeConfig{.workers = 2});
    auto bound = rt_->block_on(endpoint::bind_endpoint(
        host_id(), endpoint::RelayChoice::disabled(), true, {endpoint::alpn(endpoint::NET_ALPN)},
        endpoint::EndpointBindMode::fixed_port(kHostPort)));
    ASSERT_TRUE(bound) << bound.error().display();
    host_ = *bound;
    seedproofx::MeshCallbacks callbacks;
    callbacks.roster_snapshot = std::make_shared<const seedproofx::MeshCallbacks::RosterSnapshotFn>(
        [seen = seen_](const seedproofx::Admission&, const nlohmann::ordered_json& own_address) {
          const std::lock_guard lock(seen->mutex);
          seen->own_address = own_address;
          return seedproofx::RosterSnapshot{};
        });
    (void)rt_->spawn(accept_and_handle(host_, std::move(callbacks)));
  }

  static asio::awaitable<void> accept_and_handle(transport::Endpoint ep,
                                                 seedproofx::MeshCallbacks callbacks) {
    auto incoming = co_await endpoint::accept_incoming(ep);
    if (!incoming) {
      co_return;
    }
    auto lock = std::make_shared<pairhost::CeremonyLock>(ratelimit::PairingLimiter{});
    SharedHook hook = std::make_shared<FixedKeys>();
    transport::EndpointAddr own = endpoint::endpoint_addr(ep);
    co_await handle_incoming(std::move(*incoming), std::move(own), host_id().public_key(),
                             std::move(lock), std::move(hook), std::move(callbacks),
                             std::make_shared<NetShared>());
  }

  std::optional<jsonio::Json> seen_address() const {
    const std::lock_guard lock(seen_->mutex);
    return seen_->own_address;
  }

  void TearDown() override {
    if (rt_) {
      if (host_) {
        rt_->block_on(endpoint::close_endpoint(host_));
      }
      rt_.reset();
    }
  }

  struct Seen {
    std::mutex mutex;
    std::optional<jsonio::Json> own_address;
  };
  LinkedNetns peer_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::optional<runtime::Runtime> rt_;
  transport::Endpoint host_;
};

// A peer on another machine learns the host's link addresses, none of its loopback or
// link-local ones.
TEST_F(AdmissionAcrossTheLink, PeerOnAnotherMachineIsGivenOnlyAddressesThatReachTheHost) {
  if (auto err = peer_.start(dialer_on_peer)) {
    FAIL() << *err;
  }
  start_host();
  ASSERT_TRUE(host_);
  peer_.say('g');
  const std::string outcome = peer_.hear_all();
  EXPECT_EQ(peer_.wait(), 0);
  ASSERT_EQ(outcome, "admitted");
  ASSERT_TRUE(eventually([&] { return seen_address().has_value(); }));
  const std::string v4 = std::string(LinkedNetns::kOwnV4) + ":" + std::to_string(kHostPort);
  const std::string v6 = "[" + std::string(LinkedNetns::kOwnV6) + "]:" + std::to_string(kHostPort);
  EXPECT_EQ(ips_of(*seen_address()), (std::set<std::string>{v4, v6})) << seen_address()->dump();
}

// A peer on the same machine reaches every address the host has, loopback included.
TEST_F(AdmissionAcrossTheLink, PeerOnTheSameMachineIsGivenTheWholeAddress) {
  start_host();
  ASSERT_TRUE(host_);
  auto dialer =
      qel::testing::bind_loopback(*rt_, identity_of(2), {endpoint::alpn(endpoint::NET_ALPN)});
  ASSERT_TRUE(dialer) << dialer.error().debug();
  transport::EndpointAddr host(
      host_id().public_key().to_bytes(),
      {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), kHostPort)});
  EXPECT_EQ(rt_->block_on(dial_and_admit(*dialer, std::move(host))), "admitted");
  ASSERT_TRUE(eventually([&] { return seen_address().has_value(); }));
  const jsonio::Json whole = endpoint::addr_to_json(endpoint::endpoint_addr(host_));
  EXPECT_EQ(ips_of(*seen_address()), ips_of(whole));
  EXPECT_TRUE(ips_of(whole).contains("127.0.0.1:" + std::to_string(kHostPort))) << whole.dump();
  rt_->block_on(endpoint::close_endpoint(*dialer));
}

}  // namespace
}  // namespace qel::nethost
