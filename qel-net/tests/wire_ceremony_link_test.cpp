// The pairing ceremony between two machines on one link: what a joiner is told of the members'
// addresses depends on where it runs.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../../transport/tests/mdns_netns.hpp"
#include "net_test_support.hpp"
#include "peer_machine.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::wire {
namespace {

using namespace std::chrono_literals;
using qel::testing::act_on_peer_machine;
using qel::testing::hex_of;
using qel::testing::identity_of;
using roster::RosterEntry;
using transport::testing::LinkedNetns;

constexpr std::uint64_t kNow = 1'700'000'010;
constexpr std::uint16_t kHostPort = 7610;

const identity::Identity& host_id() {
  static const identity::Identity id = identity_of(0x22);
  return id;
}

SeedBytes link_seed() {
  SeedBytes s;
  s.fill(0x4c);
  return s;
}

std::string code_now() {
  return expected_code(link_seed(), totp::totp_step(kNow).first);
}

jsonio::Json address(std::uint8_t who, std::initializer_list<const char*> sockets) {
  jsonio::Json addrs = jsonio::Json::array();
  for (const char* s : sockets) {
    addrs.push_back({{"Ip", s}});
  }
  return jsonio::Json{{"id", hex_of(identity_of(who))}, {"addrs", std::move(addrs)}};
}

RosterEntry member(std::uint8_t who, std::optional<jsonio::Json> addr) {
  return RosterEntry{hex_of(identity_of(who)), "tandrove", "m", "m-id", std::move(addr), "100", 0};
}

// The host's roster: a member on the host's own machine (loopback and link address), one known
// only by a link-local address, one on another network, and one whose address cannot be read.
std::vector<RosterEntry> host_members() {
  return {
      member(0x31, address(0x31, {"127.0.0.1:7701", "[::1]:7701", "10.99.0.1:7701"})),
      member(0x32, address(0x32, {"[fe80::5%1]:7702"})),
      member(0x33, address(0x33, {"192.168.7.9:7703"})),
      member(0x34, jsonio::Json{{"id", "not-a-key"}, {"addrs", jsonio::Json::array()}}),
      member(0x35, std::nullopt),
  };
}

// Each member's key and its address as compact JSON ("-" for none), the way both sides compare.
std::map<std::string, std::string> addresses_of(const std::vector<RosterEntry>& members) {
  std::map<std::string, std::string> out;
  for (const RosterEntry& m : members) {
    out[m.pubkey_hex] = m.address ? *jsonio::to_compact(*m.address) : "-";
  }
  return out;
}

std::string lines_of(const std::map<std::string, std::string>& addrs) {
  std::string text;
  for (const auto& [key, addr] : addrs) {
    text += key + " " + addr + "\n";
  }
  return text;
}

asio::awaitable<std::string> join_and_list(transport::Endpoint ep, transport::EndpointAddr host) {
  auto conn =
      co_await endpoint::connect_endpoint(ep, std::move(host), endpoint::alpn(endpoint::PAIR_ALPN));
  if (!conn) {
    co_return "ERR connect: " + conn.error().display();
  }
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  const identity::PublicKey me = identity_of(0x11).public_key();
  const std::string code = code_now();
  auto joined =
      co_await run_initiator(*conn, me, "tandrove", code, subnets, roster, kNow, 0, std::nullopt);
  if (!joined) {
    co_return "ERR ceremony: " + joined.error().debug();
  }
  std::vector<RosterEntry> others;
  for (const RosterEntry& m : roster.members) {
    if (m.pubkey_hex != hex_of(host_id())) {
      others.push_back(m);
    }
  }
  co_return lines_of(addresses_of(others));
}

// The joiner on the peer machine, run on the child's one thread: waits for the host's go, pairs
// with the host across the link and writes its roster's addresses to the channel.
int joiner_on_peer(int channel) {
  return act_on_peer_machine(channel, identity_of(0x11), endpoint::PAIR_ALPN, host_id(), kHostPort,
                             join_and_list);
}

class CeremonyAcrossTheLink : public ::testing::Test {
 protected:
  void SetUp() override { QEL_ENTER_PRIVATE_NETNS_OR_SKIP(); }

  // The host: bound on every address of this machine, answering one ceremony.
  void start_host() {
    ASSERT_TRUE(subnets_.create("tandrove", link_seed(), 2));
    roster_.members = host_members();
    rt_.emplace(runtime::RuntimeConfig{.workers = 2});
    auto bound = rt_->block_on(endpoint::bind_endpoint(
        host_id(), endpoint::RelayChoice::disabled(), true, {endpoint::alpn(endpoint::PAIR_ALPN)},
        endpoint::EndpointBindMode::fixed_port(kHostPort)));
    ASSERT_TRUE(bound) << bound.error().display();
    host_ = *bound;
    answered_.emplace(rt_->spawn(respond(host_, &subnets_, &roster_, &limiter_)));
  }

  static asio::awaitable<bool> respond(transport::Endpoint ep, const subnet::SubnetStore* subnets,
                                       const roster::RosterStore* roster,
                                       ratelimit::PairingLimiter* limiter) {
    transport::Connection conn = co_await qel::testing::accept_one(ep);
    if (!conn) {
      co_return false;
    }
    const identity::PublicKey me = host_id().public_key();
    auto outcome = co_await accept_responder(conn, me, *subnets, *roster, *limiter, kNow, 5s);
    // The joiner closes once it has the Seed; the connection stays until then.
    (void)co_await runtime::with_timeout(5s, conn.closed());
    co_return outcome.has_value();
  }

  bool host_answered() {
    auto r = answered_->join_blocking();
    return r && *r;
  }

  void TearDown() override {
    if (rt_) {
      if (host_) {
        rt_->block_on(endpoint::close_endpoint(host_));
      }
      answered_.reset();
      rt_.reset();
    }
  }

  LinkedNetns peer_;
  subnet::SubnetStore subnets_;
  roster::RosterStore roster_;
  ratelimit::PairingLimiter limiter_;
  std::optional<runtime::Runtime> rt_;
  transport::Endpoint host_;
  std::optional<runtime::JoinHandle<bool>> answered_;
};

// A joiner on the peer machine is told only addresses that reach the members from there: the
// host's loopback and link-local addresses would lead it to itself or nowhere.
TEST_F(CeremonyAcrossTheLink, JoinerOnAnotherMachineGetsNoLoopbackOrLinkLocalMemberAddress) {
  if (auto err = peer_.start(joiner_on_peer)) {
    FAIL() << *err;
  }
  start_host();
  ASSERT_TRUE(answered_);
  peer_.say('g');
  const std::string report = peer_.hear_all();
  EXPECT_EQ(peer_.wait(), 0);
  EXPECT_TRUE(host_answered());

  std::vector<RosterEntry> want = host_members();
  want[0].address = address(0x31, {"10.99.0.1:7701"});
  want[1].address.reset();
  EXPECT_EQ(report, lines_of(addresses_of(want)));
}

// A joiner on the host's own machine reaches whatever the host recorded: every address is kept.
TEST_F(CeremonyAcrossTheLink, JoinerOnTheSameMachineGetsEveryMemberAddress) {
  start_host();
  ASSERT_TRUE(answered_);
  auto joiner =
      qel::testing::bind_loopback(*rt_, identity_of(0x11), {endpoint::alpn(endpoint::PAIR_ALPN)});
  ASSERT_TRUE(joiner) << joiner.error().debug();
  transport::EndpointAddr host(
      host_id().public_key().to_bytes(),
      {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), kHostPort)});
  const std::string report = rt_->block_on(join_and_list(*joiner, std::move(host)));
  rt_->block_on(endpoint::close_endpoint(*joiner));
  EXPECT_TRUE(host_answered());
  EXPECT_EQ(report, lines_of(addresses_of(host_members())));
}

}  // namespace
}  // namespace qel::wire
