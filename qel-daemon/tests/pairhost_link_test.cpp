// Pairing between two machines on a link that has nothing but IPv6 link-local addresses (no
// router, no address server): the joiner knows only the subnet's name and the code, finds the
// seed holder's meeting point and then the seed holder itself through the local-network lookup,
// and joins.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "../../transport/tests/mdns_netns.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/stderr_file.hpp"
#include "temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using qel::testing::hex_of;
using qel::testing::identity_of;
using transport::testing::LinkedNetns;

constexpr std::string_view kSubnet = "tandrove";
constexpr subnet::Seed kSeed{0x74, 0x61, 0x6e, 0x64, 0x72, 0x6f, 0x76, 0x65, 0x2d, 0x6c,
                             0x69, 0x6e, 0x6b, 0x2d, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x21};

// The joiner: an endpoint on every address with the local-network lookup, and the code alone.
asio::awaitable<std::string> join_by_code() {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_ALPN)};
  auto bound = co_await endpoint::bind_endpoint(identity_of(2), endpoint::RelayChoice::disabled(),
                                                false, std::move(alpns),
                                                endpoint::EndpointBindMode::default_addrs());
  if (!bound) {
    co_return "bind: " + bound.error().display();
  }
  // Well past what a found seed holder needs, well short of the default give-up.
  JoinTimings timings;
  timings.meet_give_up = 40s;
  auto joined =
      co_await pair_join(*bound, std::string(kSubnet), totp::totp_code_at(kSeed, ceremony_now()),
                         std::nullopt, timings);
  co_await endpoint::close_endpoint(*bound);
  co_return joined ? *joined : joined.error().debug();
}

// The peer machine, run in the child: a home of its own, and once the host says go, the joiner;
// writes what the joiner gave to the channel.
int joiner_on_peer(int channel, const std::filesystem::path& home) {
  ::setenv("QEL_HOME", home.c_str(), 1);
  char go = 0;
  if (::read(channel, &go, 1) != 1) {
    return 1;
  }
  std::string outcome;
  {
    runtime::Runtime rt(runtime::RuntimeConfig{.workers = 2});
    outcome = rt.block_on(join_by_code());
  }
  (void)::write(channel, outcome.data(), outcome.size());
  return 0;
}

class PairingOnALinkLocalOnlyLink : public qel::testing::TempHome {
 protected:
  void SetUp() override {
    QEL_ENTER_PRIVATE_NETNS_OR_SKIP();
    TempHome::SetUp();
  }

  LinkedNetns peer_{LinkedNetns::Addressing::LinkLocalOnly};
};

TEST_F(PairingOnALinkLocalOnlyLink, JoinerWithTheCodeAloneFindsTheSeedHolderAndJoins) {
  qel::testing::StderrToFile err(root_ / "stderr.txt");
  const std::filesystem::path joiner_home = root_ / "joiner";
  if (auto failed =
          peer_.start([&](int channel) { return joiner_on_peer(channel, joiner_home); })) {
    FAIL() << *failed;
  }
  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  ASSERT_TRUE(subnets.create(kSubnet, kSeed, 1));
  ASSERT_TRUE(subnets.save());
  auto host = nethost::NetHost::start(
      nethost::NetHostConfig{identity_of(1), endpoint::RelayChoice::disabled(), nullptr,
                             endpoint::EndpointBindMode::default_addrs(), false});
  ASSERT_TRUE(host) << host.error().display();
  // The host has no address a peer on another machine could be given: the joiner learns every
  // one it dials from the local-network lookup.
  EXPECT_EQ(endpoint::addr_for_elsewhere(host->endpoint_addr()).addrs.size(), 0u);

  peer_.say('g');
  const std::string outcome = peer_.hear_all();
  EXPECT_EQ(peer_.wait(), 0);
  ASSERT_EQ(outcome, "joined subnet 'tandrove'") << err.text();
  ASSERT_TRUE(eventually([&] { return err.text().find("PAIRED: joiner ") != std::string::npos; }))
      << err.text();
  const roster::RosterStore roster = roster::RosterStore::load();
  const auto joiner = hex_of(identity_of(2));
  EXPECT_TRUE(std::any_of(roster.members.begin(), roster.members.end(), [&](const auto& m) {
    return m.subnet == kSubnet && m.pubkey_hex == joiner;
  })) << err.text();
}

}  // namespace
}  // namespace qel::pairhost
