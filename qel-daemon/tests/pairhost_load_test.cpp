// The pairing host under load on loopback: many joiners dial one network host at the same moment.
// Exactly the attempts that find the one-ceremony lock free run a ceremony, every other one is
// closed as "pairing busy", nothing the storm made is left behind on the host, and the host goes
// on answering afterwards.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/notify.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/proc.hpp"
#include "qel/testing/stderr_file.hpp"
#include "qel/testing/text.hpp"
#include "qel/transport/connection.hpp"
#include "temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {
namespace {

using namespace std::chrono_literals;
using qel::testing::count_of;
using qel::testing::eventually;
using qel::testing::hex_of;
using qel::testing::open_fd_count;
using qel::testing::thread_count;

constexpr std::string_view kSubnet = "tandrove";
constexpr std::size_t kJoiners = 200;

// The pairing clock is held at the start of a step. A moving clock would cross a step boundary
// during the test now and then, and at every boundary the meeting-point host binds a new
// rendezvous endpoint and spawns a new serving loop, which would change the very counts this
// test compares. The meeting-point host's sleep to the next boundary is held as well.
constexpr std::uint64_t kFrozenNow = 1'700'000'010;
static_assert(kFrozenNow % 30 == 0);

// The host's limits here. With a sanitizer, 200 handshakes at once and a busy machine, a joiner's
// Hello can reach the host later than the real 10 s (a lost datagram's retransmission waits out
// a probe timeout that the storm has made long), and the host's own ceremony can take longer than
// the real 10 s; one it cuts off after the joiner's SPAKE message counts as a failed guess, and
// the back-off then refuses the rest of the storm as rate-limited. That is right, and tested
// elsewhere; this test is about one ceremony at a time.
constexpr auto kFrameLimit = 30s;
constexpr auto kCeremonyLimit = 40s;
// Longer than any attempt the host lets run, even under a sanitizer on a busy machine: a dial's
// 10 s handshake limit, the host's frame limit for the Hello and its ceremony limit from the
// lock, then the 5 s close wait of a refused joiner, with 15 s to spare. A joiner still without
// an outcome then is stuck, and the test says where.
constexpr auto kJoinerLimit = 10s + kFrameLimit + kCeremonyLimit + 5s + 15s;
// How long the host may take to let go of what the storm made. A connection's close is one
// datagram, and with 200 endpoints closing at once on a busy machine a socket can drop it; the
// host then holds that connection until its idle limit ends it. That limit (60 s) counts from the
// first keep-alive the host sends after it last heard the peer (15 s later), so the wait here is
// past 75 s.
constexpr auto kSettleLimit = 120s;
// The settled check compares two counts a poll apart, and reading them walks /proc.
constexpr auto kPoll = 5ms;

subnet::Seed test_seed() {
  subnet::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>(0x61 + 3 * i);
  }
  return s;
}

// Joiner n (and the host as n = 0xffff) get distinct fixed keys.
identity::Identity identity_of(std::uint16_t n) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(0x5a);
  secret[0] = static_cast<std::uint8_t>(n >> 8);
  secret[1] = static_cast<std::uint8_t>(n & 0xff);
  return identity::Identity::from_secret_bytes(secret);
}

// What one joiner's single attempt came to.
struct Outcome {
  // Unreached: the joiner's handshake with the host did not complete within its limit, or the
  // host gave its handshake up after the joiner's side had completed (a handshake that stays
  // quiet while many are in progress gives its place back), which the joiner learns from the
  // host's stateless reset. With 200 handshakes at once on a machine that is busy besides, the
  // host cannot always answer every one in time; it says nothing about the ceremony lock, and
  // leaves nothing behind either.
  enum class Kind { Joined, Busy, Unreached, Other };
  Kind kind = Kind::Other;
  std::string detail;  // what went wrong, for Other; when the refusal came, for Busy
};

constexpr std::string_view kRefusedInHandshake = "in the handshake";

bool is_busy_close(const transport::CloseReason& why) {
  const std::string_view reason = BUSY_CLOSE_REASON;
  return why.kind == transport::CloseReason::Kind::ApplicationClosed &&
         why.code == BUSY_CLOSE_CODE && std::string(why.reason.begin(), why.reason.end()) == reason;
}

// One attempt and no more: the host's direct address through joiner_meet, then the initiator
// ceremony once, on stores in memory. pair_join is not used, for two reasons: it runs the
// ceremony a second time after a key-exchange failure, which would blur the counts, and it saves
// its own subnet.json and roster.json, which in this one-home process would race with the roster
// saves of the host under test.
// Where an attempt is, for the report of one that does not end within the joiner's limit.
enum class Phase { Dialling, Ceremony, CloseWait };

const char* phase_text(Phase phase) {
  switch (phase) {
    case Phase::Dialling:
      return "dialling";
    case Phase::Ceremony:
      return "in the ceremony";
    case Phase::CloseWait:
      return "waiting for the host's close";
  }
  return "?";
}

asio::awaitable<Outcome> attempt(transport::Endpoint endpoint, identity::PublicKey key,
                                 transport::EndpointAddr host, std::string code,
                                 std::shared_ptr<std::atomic<Phase>> phase) {
  auto met = co_await joiner_meet(endpoint, std::string(kSubnet), std::move(host));
  if (!met) {
    // A refusal that overtakes the end of the handshake still reads as the holder being busy.
    if (met.error() == PairError::rate_limited(std::nullopt)) {
      co_return Outcome{Outcome::Kind::Busy, std::string(kRefusedInHandshake)};
    }
    if (met.error() == PairError::no_seed_holder("connect failed: handshake timed out")) {
      co_return Outcome{Outcome::Kind::Unreached, met.error().debug()};
    }
    co_return Outcome{Outcome::Kind::Other, "dial: " + met.error().debug()};
  }
  transport::Connection connection = std::move(*met);
  *phase = Phase::Ceremony;
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  auto ran = co_await wire::run_initiator(connection, key, kSubnet, code, subnets, roster,
                                          ntp::corrected_now(), 0, std::nullopt);
  if (ran) {
    const subnet::SubnetRecord* record = subnets.find(kSubnet);
    if (record == nullptr || record->seed() != test_seed()) {
      co_return Outcome{Outcome::Kind::Other, "joined without the subnet's seed"};
    }
    // Releasing the last handle closes the connection, which ends the host's close wait.
    co_return Outcome{Outcome::Kind::Joined, {}};
  }
  *phase = Phase::CloseWait;
  auto why = co_await runtime::with_timeout(5s, connection.closed());
  if (why && is_busy_close(*why)) {
    co_return Outcome{Outcome::Kind::Busy, {}};
  }
  if (why && why->kind == transport::CloseReason::Kind::Reset) {
    co_return Outcome{Outcome::Kind::Unreached, "reset: " + ran.error().debug()};
  }
  co_return Outcome{Outcome::Kind::Other,
                    "ceremony: " + ran.error().debug() +
                        (why ? ", close: " + why->debug() : std::string(", still open"))};
}

// Waits at `gate`, then makes its one attempt under a limit of its own.
asio::awaitable<Outcome> joiner(transport::Endpoint endpoint, identity::PublicKey key,
                                transport::EndpointAddr host, std::string code,
                                std::shared_ptr<runtime::Notify> gate,
                                std::shared_ptr<std::atomic<std::size_t>> waiting) {
  ++*waiting;
  co_await gate->notified();
  auto phase = std::make_shared<std::atomic<Phase>>(Phase::Dialling);
  auto done = co_await runtime::with_timeout(
      kJoinerLimit, attempt(std::move(endpoint), key, std::move(host), std::move(code), phase));
  if (!done) {
    co_return Outcome{Outcome::Kind::Other,
                      std::string("no outcome within the joiner's limit, ") + phase_text(*phase)};
  }
  co_return std::move(*done);
}

// What the test compares before and after the storm.
struct Counts {
  std::size_t connections = 0;  // held by the host's endpoint
  std::size_t tasks = 0;        // alive on the host's runtime
  std::size_t fds = 0;          // open in this process
  std::size_t threads = 0;      // of this process
  bool operator==(const Counts&) const = default;
};

std::string describe(const Counts& c) {
  return "connections " + std::to_string(c.connections) + ", tasks " + std::to_string(c.tasks) +
         ", fds " + std::to_string(c.fds) + ", threads " + std::to_string(c.threads);
}

class PairhostLoad : public qel::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    raise_fd_limit();
    ntp::set_clock_source(
        ntp::ClockSource{.unix_secs = [] { return kFrozenNow; }, .monotonic = {}, .sntp = {}});
    ntp::reset_offset_cache();
    capture_stderr();

    subnet::SubnetStore subnets;
    ASSERT_TRUE(subnets.create(kSubnet, test_seed(), 1));
    ASSERT_TRUE(subnets.save());

    nethost::NetHostConfig config{identity_of(0xffff), endpoint::RelayChoice::disabled(), nullptr,
                                  endpoint::EndpointBindMode::loopback(), true};
    // With the clock held, the real sleep would still end after 30 s and start a second serving
    // loop for the same step, with an endpoint of its own, in the middle of the counts.
    config.meet_hooks.sleep = [](runtime::Duration) -> asio::awaitable<void> {
      co_await runtime::sleep(std::chrono::hours(24));
    };
    config.pairing_timings.frame_limit = kFrameLimit;
    config.pairing_timings.ceremony_limit = kCeremonyLimit;
    auto started = nethost::NetHost::start(std::move(config));
    ASSERT_TRUE(started) << started.error().debug();
    host_.emplace(std::move(*started));
    // Only the first address: the dial tries the addresses in turn, and a refusal that overtakes
    // the handshake would otherwise make a second host connection for the same joiner.
    const transport::EndpointAddr all = host_->endpoint_addr();
    ASSERT_FALSE(all.addrs.empty());
    host_addr_ = transport::EndpointAddr(all.id, {all.addrs.front()});
    code_ = totp::totp_code_at(test_seed(), kFrozenNow);
    joiners_rt_.emplace(runtime::RuntimeConfig{.thread_name = "qel-test-join"});
  }

  void TearDown() override {
    if (joiners_rt_) {
      joiners_rt_->shutdown();
    }
    host_.reset();
    restore_stderr();
    ntp::set_clock_source({});
    ntp::reset_offset_cache();
    TempHome::TearDown();
  }

  // 200 endpoints take two sockets each, beyond what a soft limit of 1024 leaves in some shells.
  static void raise_fd_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 4096;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
  }

  // Standard error goes to a file of the test's own, so that the host's notices can be read while
  // the host runs; afterwards they are passed on, with any sanitizer report of the run.
  void capture_stderr() { stderr_.emplace(root_ / "stderr.txt"); }
  void restore_stderr() {
    if (stderr_) {
      stderr_->restore(/*pass_on=*/true);
    }
  }
  std::string notices() const { return stderr_ ? stderr_->text() : std::string(); }

  Counts counts() const {
    return Counts{host_->connection_count(), host_->live_task_count(), open_fd_count(),
                  thread_count()};
  }

  transport::Endpoint bind_joiner(const identity::Identity& id) {
    auto bound =
        qel::testing::bind_loopback(*joiners_rt_, id, {endpoint::alpn(endpoint::PAIR_ALPN)});
    if (!bound) {
      ADD_FAILURE() << bound.error().debug();
      return {};
    }
    return *bound;
  }

  void close_joiner(transport::Endpoint endpoint) {
    joiners_rt_->block_on(endpoint::close_endpoint(std::move(endpoint)));
  }

  // One joiner with an endpoint of its own, from bind to close.
  Outcome pair_one(std::uint16_t n) {
    const identity::Identity id = identity_of(n);
    transport::Endpoint endpoint = bind_joiner(id);
    if (!endpoint) {
      return Outcome{Outcome::Kind::Other, "bind"};
    }
    auto gate = std::make_shared<runtime::Notify>();
    gate->notify_one();
    Outcome out = joiners_rt_->block_on(joiner(endpoint, id.public_key(), host_addr_, code_, gate,
                                               std::make_shared<std::atomic<std::size_t>>(0)));
    close_joiner(std::move(endpoint));
    return out;
  }

  // The tandrove members of roster.json, key to number of entries.
  static std::map<std::string, std::size_t> roster_members() {
    std::map<std::string, std::size_t> out;
    for (const auto& member : roster::RosterStore::load().members) {
      if (member.subnet == kSubnet) {
        ++out[member.pubkey_hex];
      }
    }
    return out;
  }

  std::optional<nethost::NetHost> host_;
  transport::EndpointAddr host_addr_;
  std::string code_;
  std::optional<runtime::Runtime> joiners_rt_;
  std::optional<qel::testing::StderrToFile> stderr_;
};

TEST_F(PairhostLoad, SimultaneousJoinersRunOneCeremonyAtATimeAndLeaveNothingBehind) {
  // Warm-up: the meeting point is up and one pairing has made whatever the host makes lazily.
  ASSERT_TRUE(
      eventually([&] { return notices().find("PAIR_MEET_UP:tandrove") != std::string::npos; },
                 kSettleLimit, kPoll))
      << notices();
  constexpr std::uint16_t kWarmUp = 1000;
  const Outcome warm = pair_one(kWarmUp);
  ASSERT_EQ(warm.kind, Outcome::Kind::Joined) << warm.detail;
  ASSERT_TRUE(eventually([&] { return count_of(notices(), "PAIRED: ") == 1; }, kSettleLimit, kPoll))
      << notices();
  // The warm-up's connection and handler task go once its joiner has closed.
  ASSERT_TRUE(eventually([&] { return host_->connection_count() == 0; }, kSettleLimit, kPoll));
  Counts before = counts();
  ASSERT_TRUE(eventually(
      [&] {
        const Counts now = counts();
        const bool steady = now == before;
        before = now;
        return steady;
      },
      kSettleLimit, kPoll));
  const std::size_t notices_before = notices().size();

  std::vector<identity::Identity> ids;
  std::vector<transport::Endpoint> endpoints;
  for (std::size_t i = 0; i < kJoiners; ++i) {
    ids.push_back(identity_of(static_cast<std::uint16_t>(i)));
    endpoints.push_back(bind_joiner(ids.back()));
    ASSERT_TRUE(endpoints.back()) << "joiner " << i;
  }

  // Every joiner is spawned and parked at its own gate; then all gates open together.
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::shared_ptr<runtime::Notify>> gates;
  std::vector<runtime::JoinHandle<Outcome>> tasks;
  for (std::size_t i = 0; i < kJoiners; ++i) {
    gates.push_back(std::make_shared<runtime::Notify>());
    tasks.push_back(joiners_rt_->spawn(
        joiner(endpoints[i], ids[i].public_key(), host_addr_, code_, gates.back(), waiting)));
  }
  ASSERT_TRUE(eventually([&] { return waiting->load() == kJoiners; }, kSettleLimit, kPoll));
  for (const auto& gate : gates) {
    gate->notify_one();
  }

  std::vector<Outcome> outcomes;
  for (auto& task : tasks) {
    auto joined = task.join_blocking();
    outcomes.push_back(joined ? std::move(*joined)
                              : Outcome{Outcome::Kind::Other, "task: " + joined.error().debug()});
  }
  for (auto& endpoint : endpoints) {
    close_joiner(std::move(endpoint));
  }
  endpoints.clear();
  tasks.clear();
  gates.clear();

  std::vector<std::string> joined_keys;
  std::vector<std::string> busy_keys;
  std::vector<std::string> unreached_keys;
  std::size_t refused_in_handshake = 0;
  for (std::size_t i = 0; i < kJoiners; ++i) {
    switch (outcomes[i].kind) {
      case Outcome::Kind::Joined:
        joined_keys.push_back(hex_of(ids[i]));
        break;
      case Outcome::Kind::Busy:
        busy_keys.push_back(hex_of(ids[i]));
        refused_in_handshake += outcomes[i].detail == kRefusedInHandshake ? 1 : 0;
        break;
      case Outcome::Kind::Unreached:
        unreached_keys.push_back(hex_of(ids[i]));
        break;
      case Outcome::Kind::Other:
        ADD_FAILURE() << "joiner " << i << ": " << outcomes[i].detail;
        break;
    }
  }
  EXPECT_EQ(joined_keys.size() + busy_keys.size() + unreached_keys.size(), kJoiners);
  EXPECT_GE(joined_keys.size(), 1u);
  EXPECT_GE(busy_keys.size(), 1u);

  Counts after = counts();
  const bool settled = eventually(
      [&] {
        after = counts();
        return after == before;
      },
      kSettleLimit, kPoll);
  EXPECT_TRUE(settled) << "before: " << describe(before) << "\nafter:  " << describe(after);
  std::printf("joined %zu, busy %zu (%zu of them %s), unreached %zu\nbefore: %s\nafter:  %s\n",
              joined_keys.size(), busy_keys.size(), refused_in_handshake,
              kRefusedInHandshake.data(), unreached_keys.size(), describe(before).c_str(),
              describe(after).c_str());
  EXPECT_EQ(joiners_rt_->live_task_count(), 0u);

  // The host's own account: one PAIRED notice per joined joiner and no other ceremony outcome.
  // The handler tasks have all ended, so every notice of the storm has been written.
  const std::string storm = notices().substr(notices_before);
  EXPECT_EQ(count_of(storm, "PAIRED: joiner "), joined_keys.size()) << storm;
  EXPECT_EQ(count_of(storm, "PAIRING_ATTEMPT_FAIL"), 0u) << storm;
  EXPECT_EQ(count_of(storm, "PAIRING_TIMEOUT"), 0u) << storm;
  EXPECT_EQ(count_of(storm, "PAIRING_ROSTER_SAVE_FAIL"), 0u) << storm;

  const auto members = roster_members();
  for (const std::string& key : joined_keys) {
    const auto it = members.find(key);
    EXPECT_TRUE(it != members.end() && it->second == 1) << "joined " << key;
  }
  for (const std::string& key : busy_keys) {
    EXPECT_EQ(members.count(key), 0u) << "busy " << key;
  }
  // The host itself and the warm-up joiner besides the storm's joiners: nobody else.
  EXPECT_EQ(members.size(), joined_keys.size() + 2);

  // The host keeps answering: one more joiner pairs, and a mesh connection is still registered.
  constexpr std::uint16_t kLate = 2000;
  const Outcome late = pair_one(kLate);
  EXPECT_EQ(late.kind, Outcome::Kind::Joined) << late.detail;
  // The host saves the roster after its last frame is sent, so the joiner may finish first.
  EXPECT_TRUE(eventually(
      [&] {
        return notices().find("PAIRED: joiner " + hex_of(identity_of(kLate))) != std::string::npos;
      },
      kSettleLimit, kPoll));
  EXPECT_EQ(roster_members().count(hex_of(identity_of(kLate))), 1u);

  transport::Endpoint mesh_peer = bind_joiner(identity_of(3000));
  ASSERT_TRUE(mesh_peer);
  auto mesh = joiners_rt_->block_on(
      endpoint::connect_endpoint(mesh_peer, host_addr_, endpoint::alpn(endpoint::NET_ALPN)));
  ASSERT_TRUE(mesh) << mesh.error().debug();
  const auto registered = [&] {
    return host_->shared().connections.with([](const auto& map) { return map.size(); });
  };
  EXPECT_TRUE(eventually([&] { return registered() == 1; }, kSettleLimit, kPoll));
  mesh = std::unexpected(endpoint::EndpointError::connect("released"));
  close_joiner(std::move(mesh_peer));
  EXPECT_TRUE(eventually([&] { return registered() == 0; }, kSettleLimit, kPoll));
}

}  // namespace
}  // namespace qel::pairhost
