// The pairing host over real loopback QUIC connections: the seed holder's attempt and the joiner's
// flow, each against a scripted counterpart that keeps its stores in memory (so the files on disk
// are exactly what the side under test wrote), and both against each other.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/daemon/machineid.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/transcript.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/net/pairing/wire_io.hpp"
#include "qel/net/registry.hpp"
#include "qel/platform/host_name.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/text.hpp"
#include "qel/transport/memory.hpp"
#include "temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {
namespace {

using namespace std::chrono_literals;
using jsonio::Json;
using qel::testing::count_of;
using qel::testing::eventually;
using qel::testing::identity_of;
using roster::RosterEntry;
using roster::RosterStore;
using roster::Tombstone;
using subnet::SubnetStore;

// 10 s into a step, so that no test crosses a step boundary by accident.
constexpr std::uint64_t kBase = 1'700'000'010;
constexpr std::uint64_t kEpoch = 4;

subnet::Seed test_seed() {
  subnet::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>(0x41 + i);
  }
  return s;
}

std::string code_for_step(std::uint64_t step) {
  return wire::expected_code(test_seed(), step);
}

std::uint64_t base_step() {
  return totp::totp_step(kBase).first;
}

// The pairing clock of a test: kBase plus the real time elapsed since the fixture started (so
// back-off seconds pass as in life), or frozen at kBase.
struct TestClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<bool> frozen{false};
  std::uint64_t now() const {
    if (frozen) {
      return kBase;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return kBase + static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
};

// Stands in for the local-network lookup: every endpoint bound with it publishes its address
// into one shared table, from which ids alone are resolved.
class TableLookup final : public transport::AddressLookup {
 public:
  using Table = std::map<transport::EndpointId, std::vector<transport::TransportAddr>>;
  struct Shared {
    std::mutex mutex;
    Table table;
  };
  explicit TableLookup(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void publish(const transport::EndpointAddr& self) override {
    std::lock_guard lock(shared_->mutex);
    shared_->table[self.id] = self.addrs;
  }
  asio::awaitable<std::expected<std::vector<transport::TransportAddr>, transport::Error>> resolve(
      const transport::EndpointId& id) override {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->table.find(id);
    if (it == shared_->table.end()) {
      co_return std::unexpected(transport::Error{transport::Error::Kind::Connect, "unknown id"});
    }
    co_return it->second;
  }
  void stop() override {}

 private:
  std::shared_ptr<Shared> shared_;
};

// What a scripted seed holder holds in memory for the joiner tests.
struct FakeHolder {
  SubnetStore subnets;
  RosterStore roster;
  ratelimit::PairingLimiter limiter;
  std::optional<wire::Result<wire::ResponderOutcome>> outcome;  // of the last ceremony
};

class Pairhost : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::setenv("COMPUTERNAME", "desk", 1);
    // A machine without a host name: a test that unsets COMPUTERNAME has no label at all.
    platform::set_host_name_source([] { return std::optional<std::string>(); });
    ntp::set_ntp_enabled(false);
    ntp::set_clock_source(ntp::ClockSource{
        .unix_secs = [this] { return clock_.now(); }, .monotonic = {}, .sntp = {}});
    ntp::reset_offset_cache();

    host_rt_ = std::make_unique<runtime::Runtime>(
        runtime::RuntimeConfig{.workers = 2, .thread_name = "qel-test-host"});
    join_rt_ = std::make_unique<runtime::Runtime>(
        runtime::RuntimeConfig{.workers = 2, .thread_name = "qel-test-join"});
    host_ep_ = bind(*host_rt_, host_id_);
    join_ep_ = bind(*join_rt_, joiner_id_);
    ASSERT_TRUE(host_ep_ && join_ep_);
  }

  void TearDown() override {
    join_rt_->shutdown();
    host_rt_->shutdown();
    host_ep_ = {};
    join_ep_ = {};
    ntp::set_clock_source({});
    ntp::reset_offset_cache();
    endpoint::reset_local_lookup_factory();
    ::unsetenv("COMPUTERNAME");
    platform::set_host_name_source({});
    TempHome::TearDown();
  }

  static transport::Endpoint bind(runtime::Runtime& rt, const identity::Identity& id,
                                  bool no_mdns = true) {
    auto bound =
        qel::testing::bind_loopback(rt, id, {endpoint::alpn(endpoint::PAIR_ALPN)}, no_mdns);
    if (!bound) {
      ADD_FAILURE() << bound.error().debug();
      return {};
    }
    return *bound;
  }

  // Subnet "tandrove" (and "other") in the home's subnet.json.
  void seed_home_subnets() {
    SubnetStore store;
    ASSERT_TRUE(store.create("tandrove", test_seed(), kEpoch));
    ASSERT_TRUE(store.create("other", subnet::Seed{}, 2));
    ASSERT_TRUE(store.save());
  }

  // Accepts every pairing connection on the host endpoint and hands it to `handler`;
  // `finished_` counts the handlers that ran to their end. The tests' joiners dial one address
  // (see `dial`), so a count is of their own connections and no sibling attempt can reach it
  // first.
  void serve(std::function<asio::awaitable<void>(transport::Connection)> handler) {
    host_rt_->spawn(accept_loop(host_ep_, std::move(handler), accepted_, finished_));
  }

  void serve_host(ResponderTimings timings = {}) {
    auto key = host_id_.public_key();
    auto lock = lock_;
    serve([key, lock, timings](transport::Connection c) -> asio::awaitable<void> {
      co_await host_pairing_attempt(std::move(c), key, lock, timings);
    });
  }

  // A seed holder that runs the plain responder ceremony on `holder`'s in-memory stores and
  // writes no file.
  void serve_fake(std::shared_ptr<FakeHolder> holder) {
    auto key = host_id_.public_key();
    serve([key, holder](transport::Connection c) -> asio::awaitable<void> {
      holder->outcome = co_await wire::accept_responder(c, key, holder->subnets, holder->roster,
                                                        holder->limiter, ntp::corrected_now());
      (void)co_await runtime::with_timeout(10s, c.closed());
    });
  }

  static asio::awaitable<void> accept_loop(
      transport::Endpoint ep, std::function<asio::awaitable<void>(transport::Connection)> handler,
      std::shared_ptr<std::atomic<int>> accepted, std::shared_ptr<std::atomic<int>> finished) {
    for (;;) {
      auto incoming = co_await endpoint::accept_incoming(ep);
      if (!incoming) {
        co_return;
      }
      auto connecting = co_await incoming->accept();
      if (!connecting) {
        continue;
      }
      auto conn = co_await connecting->handshake();
      if (!conn) {
        continue;
      }
      ++*accepted;
      runtime::spawn([](auto h, transport::Connection c,
                        std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
        co_await h(std::move(c));
        ++*done;
      }(handler, std::move(*conn), finished));
    }
  }

  transport::EndpointAddr host_addr() const { return endpoint::endpoint_addr(host_ep_); }
  // Only the first transport address, so that one dial makes at most one host connection.
  transport::EndpointAddr first_host_addr() const {
    return qel::testing::first_address(host_addr());
  }

  // A pairing connection from the joiner's endpoint to the host; at one address (see
  // `first_address`), so that the host's count of ended handlers is this connection's alone.
  transport::Connection dial() {
    auto c = join_rt_->block_on(endpoint::connect_endpoint(join_ep_, first_host_addr(),
                                                           endpoint::alpn(endpoint::PAIR_ALPN)));
    if (!c) {
      ADD_FAILURE() << c.error().debug();
      return {};
    }
    return *c;
  }

  // Opens the joiner's stream on `conn` and writes `bytes` on it, and no more. Keep what it
  // returns: the stream stays open as long as it is kept.
  using Halves = std::pair<transport::SendStream, transport::RecvStream>;
  std::optional<Halves> open_stream_with(transport::Connection conn, wire::Bytes bytes) {
    return join_rt_->block_on(
        [](transport::Connection c, wire::Bytes b) -> asio::awaitable<std::optional<Halves>> {
          auto stream = co_await c.open_bi();
          if (!stream) {
            co_return std::nullopt;
          }
          if (!co_await stream->first.write_all(b)) {
            co_return std::nullopt;
          }
          co_return std::move(*stream);
        }(std::move(conn), std::move(bytes)));
  }

  // A whole Hello frame for `subnet` at the current step, length and all.
  static wire::Bytes hello_bytes(std::string_view subnet = "tandrove") {
    const wire::Bytes body =
        wire::encode_hello(subnet, totp::totp_step(ntp::corrected_now()).first, std::nullopt);
    wire::Bytes out;
    const auto len = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(len >> shift));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // A joiner that says its Hello and falls silent: the seed holder gives it the ceremony's turn
  // and waits for its Spake1.
  std::optional<Halves> open_silent_stream(transport::Connection conn) {
    return open_stream_with(std::move(conn), hello_bytes());
  }

  // The plain initiator ceremony on a fresh connection, with in-memory stores; writes no file.
  struct RawJoin {
    wire::Result<void> result;
    SubnetStore subnets;
    RosterStore roster;
  };
  RawJoin raw_join(std::string code, std::optional<wire::Intro> intro,
                   std::string subnet = "tandrove") {
    RawJoin out{wire::Result<void>{}, {}, {}};
    transport::Connection c = dial();
    auto key = joiner_id_.public_key();
    auto r = join_rt_->block_on(runtime::with_timeout(
        20s, wire::run_initiator(c, key, subnet, code, out.subnets, out.roster,
                                 ntp::corrected_now(), 0, intro)));
    if (!r) {
      ADD_FAILURE() << "initiator did not finish";
      out.result = std::unexpected(wire::WireError::io("hung"));
    } else {
      out.result = *r;
    }
    return out;
  }

  // A ceremony with the current code that must complete, run until the seed holder's handler is
  // done with it (the joiner's close ends the handler's wait). What the handler wrote to standard
  // error meanwhile goes to `err`. Call it under ASSERT_NO_FATAL_FAILURE.
  void complete_raw_join(std::optional<wire::Intro> intro, std::string& err,
                         RawJoin* out = nullptr) {
    ::testing::internal::CaptureStderr();
    RawJoin raw = raw_join(code_for_step(base_step()), std::move(intro));
    const bool finished = raw.result && eventually([&] { return *finished_ == 1; });
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(raw.result) << raw.result.error().debug();
    ASSERT_TRUE(finished) << err;
    if (out != nullptr) {
      *out = std::move(raw);
    }
  }

  // The joiner's flow; at the host's first address unless told otherwise, for the reason `dial`
  // says: every attempt is then one host connection, and one ended handler.
  enum class Addresses { First, Every };
  std::expected<std::string, PairError> join(std::string code, JoinTimings timings = {},
                                             Addresses addresses = Addresses::First) {
    const transport::EndpointAddr to =
        addresses == Addresses::Every ? host_addr() : first_host_addr();
    auto r = join_rt_->block_on(runtime::with_timeout(
        30s, pair_join(join_ep_, "tandrove", std::move(code), to, std::move(timings))));
    if (!r) {
      ADD_FAILURE() << "pair_join did not finish";
      return std::unexpected(PairError::other("hung"));
    }
    return *r;
  }

  std::string joiner_hex() const { return identity::public_key_hex(joiner_id_.public_key()); }
  std::string host_hex() const { return identity::public_key_hex(host_id_.public_key()); }

  // The joiner endpoint's own socket addresses, as the host sees them on a connection.
  std::set<std::string> joiner_socket_texts() const {
    std::set<std::string> out;
    for (const auto& ep : join_ep_.local_addrs()) {
      out.insert(transport::to_string(ep));
    }
    return out;
  }
  std::set<std::string> host_socket_texts() const {
    std::set<std::string> out;
    for (const auto& ep : host_ep_.local_addrs()) {
      out.insert(transport::to_string(ep));
    }
    return out;
  }

  static Json read_json(const std::filesystem::path& p) { return Json::parse(read_text(p)); }

  static const RosterEntry* member(const RosterStore& r, std::string_view subnet,
                                   std::string_view key) {
    for (const auto& m : r.members) {
      if (m.subnet == subnet && m.pubkey_hex == key) {
        return &m;
      }
    }
    return nullptr;
  }

  TestClock clock_;
  identity::Identity host_id_ = identity_of(0x11);
  identity::Identity joiner_id_ = identity_of(0x22);
  std::unique_ptr<runtime::Runtime> host_rt_;
  std::unique_ptr<runtime::Runtime> join_rt_;
  transport::Endpoint host_ep_;
  transport::Endpoint join_ep_;
  std::shared_ptr<CeremonyLock> lock_ = std::make_shared<CeremonyLock>();
  // The scripted seed holder's stores; the cases of a test refill it between pairings.
  std::shared_ptr<FakeHolder> fake_ = std::make_shared<FakeHolder>();
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
};

// An address JSON whose id is `key` and whose only addresses are among `sockets`.
void expect_address(const std::optional<Json>& address, const std::string& key,
                    const std::set<std::string>& sockets) {
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->at("id"), key);
  ASSERT_FALSE(address->at("addrs").empty());
  for (const auto& a : address->at("addrs")) {
    EXPECT_TRUE(sockets.contains(a.at("Ip").get<std::string>())) << a.dump();
  }
}

// ---- values ---------------------------------------------------------------------------------

TEST(PairhostErrors, DebugFormsAndWireMapping) {
  struct Case {
    wire::WireError wire;
    PairError pair;
    std::string debug;
  };
  const Case cases[] = {
      {wire::WireError::io("read len: connection lost"),
       PairError::other("read len: connection lost"), R"(Other("read len: connection lost"))"},
      {wire::WireError::protocol("frame truncated"), PairError::other("frame truncated"),
       R"(Other("frame truncated"))"},
      {wire::WireError::refused(ratelimit::Refusal::busy()), PairError::rate_limited(std::nullopt),
       "RateLimited(None)"},
      {wire::WireError::refused(ratelimit::Refusal::rate_limited(37)), PairError::rate_limited(37),
       "RateLimited(Some(37))"},
      {wire::WireError::outside_window(), PairError::clock_skew(), "ClockSkew"},
      {wire::WireError::unknown_subnet("tandrove"), PairError::unknown_subnet("tandrove"),
       R"(UnknownSubnet("tandrove"))"},
      {wire::WireError::inner_error(spake::SpakeError::key_confirmation_failed()),
       PairError::wrong_code(), "WrongCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.debug());
    EXPECT_EQ(pair_error_from_wire(c.wire), c.pair);
    EXPECT_EQ(c.pair.debug(), c.debug);
  }
  EXPECT_EQ(PairError::no_seed_holder("connect failed: \"x\"").debug(),
            R"(NoSeedHolder("connect failed: \"x\""))");
}

TEST_F(Pairhost, SelfEntriesReplaceWholeEntriesInEverySubnet) {
  clock_.frozen = true;  // the entries are stamped with the pairing clock's time, compared below
  write_text(perch::epoch_path(), "7\n");
  SubnetStore subnets;
  ASSERT_TRUE(subnets.create("tandrove", test_seed(), 1));
  ASSERT_TRUE(subnets.create("other", test_seed(), 1));
  RosterStore roster;
  roster.members.push_back(
      RosterEntry{"me", "tandrove", "old", "m-old", Json{{"id", "me"}}, "1", 99});
  roster.members.push_back(RosterEntry{"peer", "tandrove", "p", "m-p", std::nullopt, "2", 1});

  upsert_self_entries(roster, subnets, "me");

  const std::string now = std::to_string(kBase);
  const std::string mid = machineid::machine_id().value_or("");
  ASSERT_FALSE(mid.empty());
  const RosterEntry want_t{"me", "tandrove", "desk", mid, std::nullopt, now, 7};
  const RosterEntry want_o{"me", "other", "desk", mid, std::nullopt, now, 7};
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[0], want_t);  // replaced in place, address gone, epoch lowered
  EXPECT_EQ(roster.members[1].pubkey_hex, "peer");
  EXPECT_EQ(roster.members[2], want_o);

  ::unsetenv("COMPUTERNAME");
  upsert_self_entries(roster, subnets, "me");
  EXPECT_EQ(member(roster, "other", "me")->label, "");
  // Without COMPUTERNAME, the host name.
  platform::set_host_name_source([] { return std::optional<std::string>("rack-3"); });
  upsert_self_entries(roster, subnets, "me");
  EXPECT_EQ(member(roster, "other", "me")->label, "rack-3");
}

TEST_F(Pairhost, ConnectionWithoutTransportAddressesRecordsNoAddress) {
  clock_.frozen = true;  // the entry is stamped with the pairing clock's time, compared below
  // An in-memory connection knows the peer's id but no path to it.
  auto [ours, theirs] = transport::memory_connection_pair(host_id_.public_key().to_bytes(),
                                                          joiner_id_.public_key().to_bytes(),
                                                          endpoint::alpn(endpoint::PAIR_ALPN));
  EXPECT_EQ(endpoint_public_key(ours), joiner_hex());
  EXPECT_EQ(remote_addr_json(ours), std::nullopt);

  seed_peer_addrs(ours, joiner_hex());
  EXPECT_FALSE(std::filesystem::exists(peeraddrs::peer_addrs_path()));

  RosterStore roster;
  EXPECT_EQ(merge_joiner_entry(roster, "tandrove", joiner_hex(), std::nullopt, ours),
            roster::MergeOutcome::Added);
  ASSERT_EQ(roster.members.size(), 1u);
  EXPECT_EQ(roster.members[0], (RosterEntry{joiner_hex(), "tandrove", "", "", std::nullopt,
                                            std::to_string(kBase), 0}));

  // The joiner side leaves the seed holder's entry as it was.
  const RosterStore before = roster;
  record_responder_addr(roster, "tandrove", ours);
  EXPECT_EQ(roster, before);
}

// ---- the seed holder ------------------------------------------------------------------------

TEST_F(Pairhost, ResponderRecordsTheJoinerAndSavesOnlyTheRoster) {
  seed_home_subnets();
  write_text(perch::identity_dir() / "attachment.json", R"({"detached":["other"]})");
  RosterStore before;
  before.tombstones.push_back(Tombstone{joiner_hex(), "tandrove", "5"});
  before.tombstones.push_back(Tombstone{"kept", "tandrove", "6"});
  ASSERT_TRUE(before.save());
  const std::string subnet_json = read_text(perch::subnet_path());
  serve_host();

  RawJoin raw;
  std::string err;
  ASSERT_NO_FATAL_FAILURE(complete_raw_join(wire::Intro{"laptop", "m-laptop"}, err, &raw));

  EXPECT_EQ(err, "PAIRED: joiner " + joiner_hex() + " recorded in subnet 'tandrove'\n");
  EXPECT_EQ(read_text(perch::subnet_path()), subnet_json);

  const RosterStore saved = RosterStore::load();
  const std::string mid = machineid::machine_id().value_or("");
  // Only the attached subnet gets a self entry.
  const RosterEntry* self = member(saved, "tandrove", host_hex());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(*self,
            (RosterEntry{host_hex(), "tandrove", "desk", mid, std::nullopt, self->last_seen, 0}));
  EXPECT_EQ(member(saved, "other", host_hex()), nullptr);
  const RosterEntry* joiner = member(saved, "tandrove", joiner_hex());
  ASSERT_NE(joiner, nullptr);
  EXPECT_EQ(joiner->label, "laptop");
  EXPECT_EQ(joiner->machine_id, "m-laptop");
  EXPECT_EQ(joiner->lease_epoch, 0u);
  expect_address(joiner->address, joiner_hex(), joiner_socket_texts());
  EXPECT_EQ(saved.tombstones, (std::vector<Tombstone>{{"kept", "tandrove", "6"}}));

  const auto addrs = peeraddrs::PeerAddrStore::load_from(peeraddrs::peer_addrs_path());
  ASSERT_TRUE(addrs.addrs.contains(joiner_hex()));
  EXPECT_EQ(addrs.addrs.at(joiner_hex()), *joiner->address);

  // The Seed frame carried the refreshed self entry to the joiner.
  const RosterEntry* seen = member(raw.roster, "tandrove", host_hex());
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->label, "desk");
}

TEST_F(Pairhost, ResponderKeepsAnExistingMemberAndSkipsTheRegistryWithoutIntro) {
  seed_home_subnets();
  RosterStore before;
  const RosterEntry existing{joiner_hex(), "tandrove", "old-label", "m-old", Json{{"id", "x"}},
                             "123",        3};
  before.members.push_back(existing);
  ASSERT_TRUE(before.save());
  // A registry document that would prune the joiner's machine if the Hello had introduced it.
  const auto doc = perch::identity_dir() / "registry" / "tandrove.json";
  const std::string doc_text =
      R"({"by_id":{"id":[{"node":"aaaa","status":"Active","epoch":1,"node_label":"desk","machine_id":")" +
      machineid::machine_id().value_or("") + R"("}]}})";
  write_text(doc, doc_text);
  serve_host();

  std::string err;
  ASSERT_NO_FATAL_FAILURE(complete_raw_join(std::nullopt, err));

  EXPECT_EQ(err, "PAIRED: joiner " + joiner_hex() + " recorded in subnet 'tandrove'\n");
  const RosterStore saved = RosterStore::load();
  EXPECT_EQ(*member(saved, "tandrove", joiner_hex()), existing);
  EXPECT_TRUE(saved.tombstones.empty());
  EXPECT_EQ(read_text(doc), doc_text);
}

TEST_F(Pairhost, RekeyedMachineIsTombstonedAndPrunedFromTheRegistry) {
  struct Case {
    const char* name;
    std::string instance_label;
    bool pruned;
  };
  const Case cases[] = {
      {"same machine under an old key", "desk", true},
      {"same machine id, another label", "other-desk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_);
    seed_home_subnets();
    const std::string mid = machineid::machine_id().value_or("");
    const std::string old_key(64, 'a');
    const auto doc = perch::identity_dir() / "registry" / "tandrove.json";
    const std::string doc_text =
        R"({"by_id":{"id1":[{"node":")" + old_key +
        R"(","status":"Active","epoch":1,"node_label":")" + c.instance_label +
        R"(","machine_id":")" + mid + R"("}],"id2":[{"node":")" + joiner_hex() +
        R"(","status":"Active","epoch":2,"node_label":"desk","machine_id":")" + mid + R"("}]}})";
    write_text(doc, doc_text);
    *finished_ = 0;
    if (*accepted_ == 0) {
      serve_host();
    }

    std::string err;
    ASSERT_NO_FATAL_FAILURE(complete_raw_join(wire::Intro{"desk", mid}, err));

    const RosterStore saved = RosterStore::load();
    const auto evict = perch::identity_dir() / "registry" / "repair-evict.meta";
    EXPECT_EQ(count_of(err, "PAIRED: joiner " + joiner_hex()), 1u);
    if (c.pruned) {
      EXPECT_EQ(count_of(err, "MACHINE_REKEYED:tandrove\n"), 1u) << err;
      ASSERT_EQ(saved.tombstones.size(), 1u);
      EXPECT_EQ(saved.tombstones[0].pubkey_hex, old_key);
      auto pruned = registry::read_registry(read_text(doc));
      ASSERT_TRUE(pruned);
      EXPECT_FALSE(pruned->by_id.contains("id1"));
      EXPECT_TRUE(pruned->by_id.contains("id2"));  // the joiner's own key stays
      EXPECT_EQ(read_json(evict), Json::array({old_key}));
    } else {
      EXPECT_EQ(count_of(err, "MACHINE_REKEYED"), 0u);
      EXPECT_TRUE(saved.tombstones.empty());
      EXPECT_EQ(read_text(doc), doc_text);
      EXPECT_FALSE(std::filesystem::exists(evict));
    }
  }
}

TEST_F(Pairhost, SecondJoinerIsToldBusyWhileACeremonyRuns) {
  seed_home_subnets();
  serve_host(ResponderTimings{.ceremony_limit = 60s, .frame_limit = 60s});
  // The first joiner says its Hello and falls silent, so its ceremony holds the lock.
  transport::Connection holder = dial();
  auto held = open_silent_stream(holder);
  ASSERT_TRUE(held);
  ASSERT_TRUE(eventually([&] { return lock_->is_locked(); }));

  ::testing::internal::CaptureStderr();
  // The refusal comes once the second joiner has said its Hello.
  auto second = join_rt_->block_on(
      endpoint::connect_endpoint(join_ep_, first_host_addr(), endpoint::alpn(endpoint::PAIR_ALPN)));
  ASSERT_TRUE(second) << second.error().debug();
  auto second_stream = open_silent_stream(*second);
  auto reason = join_rt_->block_on(runtime::with_timeout(10s, second->closed()));
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, transport::CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(reason->code, 1u);
  EXPECT_EQ(std::string(reason->reason.begin(), reason->reason.end()), "pairing busy");
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  EXPECT_EQ(*accepted_, 2);
  EXPECT_TRUE(lock_->is_locked());

  // A joiner learns that the holder is busy whether the refusal overtakes its handshake or comes
  // after it, and whatever other address it might have tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto joined = join("123456", {}, Addresses::Every);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), PairError::rate_limited(std::nullopt)) << joined.error().debug();
  }
  ASSERT_TRUE(eventually([&] { return *finished_ >= 6; }));
  EXPECT_TRUE(lock_->is_locked());

  held.reset();
  holder = {};
  // A joiner's attempt on another address may still be finishing its refusal, so a count of
  // finished handlers does not say the holder's ceremony is over; the lock, released after the
  // ceremony's notice, does. Then every accepted handler ends.
  ASSERT_TRUE(eventually([&] { return !lock_->is_locked(); }));
  ASSERT_TRUE(eventually([&] { return *finished_ == *accepted_; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the first attempt speaks, when its joiner goes away.
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_EQ(err.rfind("PAIRING_ATTEMPT_FAIL: pairing wire io: ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(perch::roster_path()));
  EXPECT_FALSE(lock_->is_locked());
}

// A joiner's dial to several addresses can leave the seed holder a second connection the joiner
// drops unused; one that opens no stream takes no turn, so the joiner's own ceremony is served.
TEST_F(Pairhost, ConnectionWithoutAStreamDoesNotHoldTheCeremony) {
  seed_home_subnets();
  serve_host();
  ::testing::internal::CaptureStderr();
  transport::Connection sibling = dial();
  ASSERT_TRUE(eventually([&] { return *accepted_ == 1; }));
  auto joined = join(code_for_step(base_step()));
  ASSERT_TRUE(eventually([&] { return !lock_->is_locked(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined) << joined.error().debug() << err;
  EXPECT_EQ(err, "PAIRED: joiner " + joiner_hex() + " recorded in subnet 'tandrove'\n");
  EXPECT_FALSE(sibling.close_reason());

  // Dropped unused, as a joiner drops its slower dials, it was no pairing attempt: it ends
  // without a notice.
  ::testing::internal::CaptureStderr();
  sibling = {};
  ASSERT_TRUE(eventually([&] { return *finished_ == *accepted_; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Pairhost, TimedOutCeremonyFreesTheLockBeforeItsCloseWait) {
  seed_home_subnets();
  serve_host(ResponderTimings{.ceremony_limit = 1s, .frame_limit = 60s, .close_wait = 2s});
  ::testing::internal::CaptureStderr();
  transport::Connection stalled = dial();
  auto held = open_silent_stream(stalled);
  ASSERT_TRUE(held);
  ASSERT_TRUE(eventually([&] { return lock_->is_locked(); }));
  ASSERT_TRUE(eventually([&] { return !lock_->is_locked(); }, 5s));
  EXPECT_EQ(*finished_, 0);  // still giving the silent joiner its close wait

  // The next joiner is served at once.
  auto joined = join(code_for_step(totp::totp_step(ntp::corrected_now()).first));
  ASSERT_TRUE(joined) << joined.error().debug();
  ASSERT_TRUE(eventually([&] { return *finished_ == 2; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("PAIRING_TIMEOUT: ceremony exceeded 1s\n"), 0u) << err;
  EXPECT_EQ(count_of(err, "PAIRED: joiner " + joiner_hex()), 1u) << err;
}

// A joiner that falls silent at any frame gives the lock back after one frame limit, long before
// the ceremony limit, and its attempt ends as an abandoned one.
TEST_F(Pairhost, SilentJoinerGivesTheLockBackAfterOneFrameLimit) {
  enum class Silence { NoStream, HalfAHelloPrefix, AfterTheHello };
  struct Case {
    const char* what;
    Silence silence;
  };
  const Case cases[] = {
      {"never opens its stream", Silence::NoStream},
      {"sends half of the Hello's length", Silence::HalfAHelloPrefix},
      {"sends the Hello and nothing more", Silence::AfterTheHello},
  };
  seed_home_subnets();
  serve_host(ResponderTimings{.ceremony_limit = 60s, .frame_limit = 300ms, .close_wait = 100ms});
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    transport::Connection silent = dial();
    std::optional<Halves> kept;
    if (c.silence != Silence::NoStream) {
      kept = join_rt_->block_on([](transport::Connection conn, Silence silence,
                                   std::uint64_t step) -> asio::awaitable<std::optional<Halves>> {
        auto stream = co_await conn.open_bi();
        if (!stream) {
          co_return std::nullopt;
        }
        if (silence == Silence::HalfAHelloPrefix) {
          const std::vector<std::uint8_t> half{0, 0};
          (void)co_await stream->first.write_all(half);
        } else {
          const wire::Bytes hello = wire::encode_hello("tandrove", step, std::nullopt);
          (void)co_await wire::write_frame(stream->first, hello);
        }
        co_return std::move(*stream);
      }(silent, c.silence, base_step()));
      ASSERT_TRUE(kept);
    }
    ++served;
    ASSERT_TRUE(eventually([&] { return *finished_ == served; }, 20s));
    EXPECT_FALSE(lock_->is_locked());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PAIRING_ATTEMPT_FAIL: pairing wire io: frame read timed out\n");
  }
  EXPECT_FALSE(std::filesystem::exists(perch::roster_path()));
  // None of them tried a code, so the subnet owes the next joiner no wait.
  auto guard = lock_->try_lock();
  ASSERT_TRUE(guard);
  const ratelimit::LimiterEntry* entry = (*guard)->entry("tandrove");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, ratelimit::LimiterEntry{});
}

// ---- hostile joiners --------------------------------------------------------------------------

// A joiner that has not named a subnet we hold in a whole Hello never takes the ceremony's turn:
// an honest joiner pairs while it dawdles, and a Hello for a subnet we do not hold (or one
// detached) is answered even while another ceremony holds the lock.
TEST_F(Pairhost, JoinerWithoutAHeldSubnetInAHelloNeverHoldsTheCeremony) {
  enum class Move { NoStream, HalfALength, DrippedHello, UnknownSubnet, DetachedSubnet, Redials };
  struct Case {
    const char* what;
    Move move;
  };
  const Case cases[] = {
      {"opens no stream", Move::NoStream},
      {"sends half of a length", Move::HalfALength},
      {"drips its Hello a byte at a time", Move::DrippedHello},
      {"names a subnet we do not hold", Move::UnknownSubnet},
      {"names a detached subnet", Move::DetachedSubnet},
      {"dials again as soon as it has dialled", Move::Redials},
  };
  seed_home_subnets();
  write_text(perch::identity_dir() / "attachment.json", R"({"detached":["other"]})");
  clock_.frozen = true;
  // The real limits, so that each attacker lingers far longer than an honest pairing takes.
  serve_host(ResponderTimings{.close_wait = 100ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const int before = *finished_;
    // Whatever the attacker has not sent yet waits until the honest joiner has paired.
    auto paired = std::make_shared<std::atomic<bool>>(false);
    auto sent = std::make_shared<std::atomic<int>>(0);
    std::string rest_subnet = c.move == Move::UnknownSubnet    ? "nowhere"
                              : c.move == Move::DetachedSubnet ? "other"
                                                               : "tandrove";
    const wire::Bytes hello = hello_bytes(rest_subnet);
    auto attacker = join_rt_->spawn(
        [](transport::Endpoint ep, transport::EndpointAddr to, Move move, wire::Bytes bytes,
           std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<int>> count)
            -> asio::awaitable<std::optional<std::uint8_t>> {
          const auto pair_alpn = endpoint::alpn(endpoint::PAIR_ALPN);
          if (move == Move::Redials) {
            while (!*done) {
              auto dialled = co_await endpoint::connect_endpoint(ep, to, pair_alpn);
              if (dialled) {
                auto stream = co_await dialled->open_bi();
                ++*count;
                if (stream) {
                  (void)co_await stream->first.write_all(std::span(bytes).first(2));
                }
              }
              co_await runtime::sleep(20ms);
            }
            co_return std::nullopt;
          }
          auto conn = co_await endpoint::connect_endpoint(ep, to, pair_alpn);
          if (!conn) {
            co_return std::nullopt;
          }
          if (move == Move::NoStream) {
            ++*count;
            while (!*done) {
              co_await runtime::sleep(5ms);
            }
            co_return std::nullopt;
          }
          auto stream = co_await conn->open_bi();
          if (!stream) {
            co_return std::nullopt;
          }
          // All but the last byte: dripped, or half of the length at once.
          const std::size_t before_last = move == Move::HalfALength ? 2 : bytes.size() - 1;
          for (std::size_t i = 0; i < before_last; ++i) {
            (void)co_await stream->first.write_all(std::span(bytes).subspan(i, 1));
            ++*count;
            if (move == Move::DrippedHello) {
              co_await runtime::sleep(50ms);
            }
          }
          while (!*done) {
            co_await runtime::sleep(5ms);
          }
          if (move == Move::HalfALength || move == Move::DrippedHello) {
            co_return std::nullopt;
          }
          (void)co_await stream->first.write_all(std::span(bytes).subspan(before_last));
          auto answer = co_await wire::read_frame(stream->second);
          if (!answer || answer->get_if<wire::Abort>() == nullptr) {
            co_return std::nullopt;
          }
          co_return answer->get_if<wire::Abort>()->reason;
        }(join_ep_, first_host_addr(), c.move, hello, paired, sent));
    ASSERT_TRUE(eventually([&] { return *sent > 0; }));

    auto joined = join(code_for_step(base_step()));
    EXPECT_TRUE(joined) << joined.error().debug();
    if (c.move == Move::UnknownSubnet || c.move == Move::DetachedSubnet) {
      // Its Hello is answered while the ceremony's turn is taken.
      auto taken = lock_->try_lock();
      ASSERT_TRUE(eventually([&] {
        if (!taken) {
          taken = lock_->try_lock();
        }
        return taken.has_value();
      }));
      *paired = true;
      auto abort = attacker.join_blocking();
      ASSERT_TRUE(abort);
      EXPECT_EQ(*abort, std::optional<std::uint8_t>(4));
    } else {
      *paired = true;
      ASSERT_TRUE(attacker.join_blocking());
    }
    ASSERT_TRUE(eventually([&] { return !lock_->is_locked() && *finished_ == *accepted_; }, 30s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "PAIRED: joiner " + joiner_hex()), 1u) << err;
    if (c.move == Move::UnknownSubnet || c.move == Move::DetachedSubnet) {
      EXPECT_EQ(count_of(err, "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet " +
                                  rest_subnet + "\n"),
                1u)
          << err;
    }
    EXPECT_GT(*finished_, before);
  }
}

// A joiner that names a subnet we hold has the ceremony's turn for one ceremony limit at most,
// however it spaces its frames; the limits are a tenth of the real ones, in the same ratio.
TEST_F(Pairhost, JoinerWithAHeldSubnetHoldsTheCeremonyForOneLimitAtMost) {
  struct Case {
    const char* what;
    int frames;  // after the Hello: Spake1, then Confirm
  };
  const Case cases[] = {
      {"says its Hello and falls silent", 0},
      {"sends a frame every 0.99 frame limits", 2},
  };
  const ResponderTimings real;
  const ResponderTimings timings{.ceremony_limit = real.ceremony_limit / 10,
                                 .frame_limit = real.frame_limit / 10,
                                 .close_wait = 100ms};
  seed_home_subnets();
  serve_host(timings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const int before = *finished_;
    auto attacker = join_rt_->spawn([](transport::Endpoint ep, transport::EndpointAddr to,
                                       identity::PublicKey key, wire::Bytes hello, int frames,
                                       runtime::Duration gap) -> asio::awaitable<void> {
      auto conn = co_await endpoint::connect_endpoint(ep, to, endpoint::alpn(endpoint::PAIR_ALPN));
      if (!conn) {
        co_return;
      }
      auto stream = co_await conn->open_bi();
      if (!stream || !co_await stream->first.write_all(hello)) {
        co_return;
      }
      auto responder = wire::remote_public_key(*conn);
      auto announce = co_await wire::read_frame(stream->second);
      if (!responder || !announce || announce->get_if<wire::Announce>() == nullptr) {
        co_return;
      }
      const std::uint64_t step = totp::totp_step(ntp::corrected_now()).first;
      auto start = spake::spake_start_initiator(
          transcript::PairingContext{"tandrove", announce->get_if<wire::Announce>()->epoch, step,
                                     key, *responder},
          "000000");
      for (int i = 0; i < frames; ++i) {
        co_await runtime::sleep(gap);
        const wire::Bytes frame =
            i == 0 ? wire::encode_spake1(start.message) : wire::encode_confirm(wire::Tag{});
        if (!co_await wire::write_frame(stream->first, frame)) {
          co_return;
        }
      }
      (void)co_await runtime::with_timeout(30s, conn->closed());
    }(join_ep_, first_host_addr(), joiner_id_.public_key(), hello_bytes(), c.frames,
                                                              timings.frame_limit * 99 / 100));
    ASSERT_TRUE(attacker.join_blocking());
    ASSERT_TRUE(eventually([&] { return *finished_ == before + 1; }, 30s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Cut off within the ceremony's one limit, which its frame limit equals (whichever of the two
    // is told first), and never reaching the Confirm: the Confirm would have ended it as a wrong
    // code.
    const std::string cut_off =
        "PAIRING_TIMEOUT: ceremony exceeded " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(timings.ceremony_limit).count()) +
        "s\n";
    EXPECT_TRUE(err == cut_off ||
                err == "PAIRING_ATTEMPT_FAIL: pairing wire io: frame read timed out\n")
        << err;
    EXPECT_FALSE(lock_->is_locked());
  }
  // The honest joiner after them waits out no more than the back-off of the one code that may have
  // been tried, and then pairs.
  ASSERT_TRUE(eventually(
      [&] {
        auto guard = lock_->try_lock();
        const ratelimit::LimiterEntry* entry = guard ? (*guard)->entry("tandrove") : nullptr;
        return entry != nullptr && entry->failures <= 1 && clock_.now() >= entry->next_allowed;
      },
      10s));
  auto joined = join(code_for_step(totp::totp_step(ntp::corrected_now()).first));
  EXPECT_TRUE(joined) << joined.error().debug();
}

// Only a joiner that tried a code costs the subnet a failure: six that said their Hello and went,
// were too slow or came with a clock two steps off leave no back-off for the honest joiner.
TEST_F(Pairhost, JoinerThatTriedNoCodeCostsTheSubnetNothing) {
  enum class Way { Leaves, TooSlow, ClockOff, WrongCode };
  struct Case {
    const char* what;
    Way way;
    std::uint32_t failures;  // of the subnet, after six such joiners
  };
  const Case cases[] = {
      {"says its Hello and leaves", Way::Leaves, 0},
      {"says its Hello and is too slow", Way::TooSlow, 0},
      {"announces a step two steps off", Way::ClockOff, 0},
      // The first one's failure; the five after it are refused while the subnet backs off.
      {"tries a wrong code", Way::WrongCode, 1},
  };
  seed_home_subnets();
  clock_.frozen = true;  // no back-off passes during a case
  serve_host(ResponderTimings{.frame_limit = 300ms, .close_wait = 100ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The honest joiner of the case before may still be being recorded.
    ASSERT_TRUE(eventually([&] { return *finished_ == *accepted_; }));
    {
      auto guard = lock_->try_lock();
      ASSERT_TRUE(guard);
      **guard = ratelimit::PairingLimiter{};
    }
    for (int i = 0; i < 6; ++i) {
      const int before = *finished_;
      ::testing::internal::CaptureStderr();
      if (c.way == Way::WrongCode) {
        (void)raw_join(code_for_step(base_step()) == "000000" ? "111111" : "000000", std::nullopt);
      } else {
        transport::Connection conn = dial();
        const std::uint64_t step = base_step() + (c.way == Way::ClockOff ? 2 : 0);
        auto kept = join_rt_->block_on([](transport::Connection joiner, std::uint64_t announced,
                                          Way way) -> asio::awaitable<std::optional<Halves>> {
          auto stream = co_await joiner.open_bi();
          if (!stream) {
            co_return std::nullopt;
          }
          (void)co_await wire::write_frame(stream->first,
                                           wire::encode_hello("tandrove", announced, std::nullopt));
          // The host's first answer: Announce, or the Abort for a clock too far off.
          (void)co_await wire::read_frame(stream->second);
          if (way == Way::Leaves) {
            joiner.close(0, {});
          }
          co_return std::move(*stream);
        }(conn, step, c.way));
        ASSERT_TRUE(kept);
        if (c.way == Way::Leaves) {
          conn = {};
          kept.reset();
        }
      }
      ASSERT_TRUE(eventually([&] { return *finished_ == before + 1; }, 20s));
      (void)::testing::internal::GetCapturedStderr();
    }
    {
      auto guard = lock_->try_lock();
      ASSERT_TRUE(guard);
      const ratelimit::LimiterEntry* entry = (*guard)->entry("tandrove");
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->failures, c.failures);
      EXPECT_FALSE(entry->active_since);
    }
    if (c.failures == 0) {
      auto joined = join(code_for_step(base_step()));
      EXPECT_TRUE(joined) << joined.error().debug();
    }
  }
}

TEST_F(Pairhost, TimedOutCeremonyWritesNothing) {
  seed_home_subnets();
  serve_host(ResponderTimings{.ceremony_limit = 1s, .frame_limit = 60s, .close_wait = 100ms});
  ::testing::internal::CaptureStderr();
  transport::Connection stalled = dial();
  auto held = open_silent_stream(stalled);
  ASSERT_TRUE(held);
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PAIRING_TIMEOUT: ceremony exceeded 1s\n");
  EXPECT_FALSE(std::filesystem::exists(perch::roster_path()));
  EXPECT_FALSE(std::filesystem::exists(peeraddrs::peer_addrs_path()));
}

TEST_F(Pairhost, DetachedSubnetIsUnknownToTheJoiner) {
  seed_home_subnets();
  const auto attachment = perch::identity_dir() / "attachment.json";
  write_text(attachment, R"({"detached":["tandrove"]})");
  const std::string subnet_json = read_text(perch::subnet_path());
  serve_host();

  ::testing::internal::CaptureStderr();
  auto joined = join(code_for_step(base_step()));
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), PairError::unknown_subnet("tandrove"));
  EXPECT_EQ(err, "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet tandrove\n");
  EXPECT_EQ(read_text(perch::subnet_path()), subnet_json);
  EXPECT_EQ(read_text(attachment), R"({"detached":["tandrove"]})");
  EXPECT_FALSE(std::filesystem::exists(perch::roster_path()));
}

TEST_F(Pairhost, PeerTextCannotForgeNoticeLines) {
  seed_home_subnets();
  serve_host();
  ::testing::internal::CaptureStderr();
  auto raw = raw_join(code_for_step(base_step()), std::nullopt,
                      "nope\nPAIRED: joiner forged recorded in subnet 'tandrove'\x01");
  ASSERT_FALSE(raw.result);
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nope\\nPAIRED: joiner forged "
            "recorded in subnet 'tandrove'\\u{01}\n");
}

// ---- the joiner -----------------------------------------------------------------------------

TEST_F(Pairhost, JoinerSavesTheSeedTheRosterAndTheHolderAddress) {
  struct Case {
    const char* name;
    bool holder_listed;  // the Seed frame carries the seed holder's own entry
    bool labelled;       // COMPUTERNAME is set
  };
  const Case cases[] = {{"holder listed", true, true},
                        {"holder not listed, no machine label", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_);
    if (!c.labelled) {
      ::unsetenv("COMPUTERNAME");
    }
    *fake_ = FakeHolder{};
    FakeHolder* holder = fake_.get();
    ASSERT_TRUE(holder->subnets.create("tandrove", test_seed(), kEpoch));
    if (c.holder_listed) {
      holder->roster.members.push_back(
          RosterEntry{host_hex(), "tandrove", "hostbox", "m-host", std::nullopt, "50", 6});
    }
    holder->roster.members.push_back(
        RosterEntry{"cc", "tandrove", "peer", "m-peer", std::nullopt, "51", 2});
    holder->roster.tombstones.push_back(Tombstone{"dd", "tandrove", "9"});
    *finished_ = 0;
    if (*accepted_ == 0) {
      serve_fake(fake_);
    }
    auto joined = join(code_for_step(base_step()));
    ASSERT_TRUE(joined) << joined.error().debug();
    EXPECT_EQ(*joined, "joined subnet 'tandrove'");
    ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));  // released on return

    // The Hello introduces the machine only when it has both a label and a machine id.
    ASSERT_TRUE(fake_->outcome && *fake_->outcome);
    if (c.labelled) {
      EXPECT_EQ((*fake_->outcome)->intro,
                (wire::Intro{"desk", machineid::machine_id().value_or("")}));
    } else {
      EXPECT_EQ((*fake_->outcome)->intro, std::nullopt);
    }

    const SubnetStore subnets = SubnetStore::load();
    ASSERT_EQ(subnets.subnets.size(), 1u);
    EXPECT_EQ(subnets.subnets[0].name, "tandrove");
    EXPECT_EQ(subnets.subnets[0].seed(), test_seed());
    EXPECT_EQ(subnets.subnets[0].epoch, kEpoch);

    const RosterStore roster = RosterStore::load();
    const RosterEntry* seed_holder = member(roster, "tandrove", host_hex());
    ASSERT_NE(seed_holder, nullptr);
    expect_address(seed_holder->address, host_hex(), host_socket_texts());
    if (c.holder_listed) {
      EXPECT_EQ(seed_holder->label, "hostbox");
      EXPECT_EQ(seed_holder->lease_epoch, 6u);
      EXPECT_EQ(seed_holder->last_seen, "50");
    } else {
      EXPECT_EQ(seed_holder->label, "");
      EXPECT_EQ(seed_holder->machine_id, "");
      EXPECT_EQ(seed_holder->lease_epoch, 0u);
    }
    ASSERT_NE(member(roster, "tandrove", "cc"), nullptr);
    const RosterEntry* self = member(roster, "tandrove", joiner_hex());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->label, c.labelled ? "desk" : "");
    EXPECT_FALSE(self->address.has_value());
    EXPECT_TRUE(roster.is_tombstoned("tandrove", "dd"));

    const auto addrs = peeraddrs::PeerAddrStore::load_from(peeraddrs::peer_addrs_path());
    ASSERT_TRUE(addrs.addrs.contains(host_hex()));
    EXPECT_EQ(addrs.addrs.at(host_hex()), *seed_holder->address);
  }
}

TEST_F(Pairhost, JoinerSaveFailuresAreReported) {
  struct Case {
    std::filesystem::path blocked;  // made a folder, so that replacing it fails
    std::string prefix;
  };
  const Case cases[] = {
      {perch::subnet_path(), "seed save: subnet store io: "},
      {perch::roster_path(), "roster save: roster store io: "},
  };
  ASSERT_TRUE(fake_->subnets.create("tandrove", test_seed(), kEpoch));
  serve_fake(fake_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(c.blocked / "x");
    auto joined = join(code_for_step(base_step()));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, PairError::Kind::Other);
    EXPECT_EQ(joined.error().text.rfind(c.prefix, 0), 0u) << joined.error().debug();
    // The seed holder was recorded before the saves.
    EXPECT_TRUE(peeraddrs::PeerAddrStore::load_from(peeraddrs::peer_addrs_path())
                    .addrs.contains(host_hex()));
  }
}

TEST_F(Pairhost, ResponderRosterSaveFailureIsToldInsteadOfPaired) {
  seed_home_subnets();
  std::filesystem::create_directories(perch::roster_path() / "x");
  serve_host();
  std::string err;
  ASSERT_NO_FATAL_FAILURE(complete_raw_join(std::nullopt, err));
  EXPECT_EQ(err.rfind("PAIRING_ROSTER_SAVE_FAIL: roster store io: ", 0), 0u) << err;
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_TRUE(peeraddrs::PeerAddrStore::load_from(peeraddrs::peer_addrs_path())
                  .addrs.contains(joiner_hex()));
  EXPECT_FALSE(lock_->is_locked());
}

TEST_F(Pairhost, CodeOfThePreviousStepIsAcceptedOnTheRetry) {
  seed_home_subnets();
  serve_host();
  ::testing::internal::CaptureStderr();
  auto joined = join(code_for_step(base_step() - 1));
  ASSERT_TRUE(eventually([&] { return *finished_ == 2; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined) << joined.error().debug() << err;
  EXPECT_EQ(*joined, "joined subnet 'tandrove'");
  EXPECT_EQ(count_of(err, "(code had just rotated — accepted against the previous step)\n"), 1u);
  EXPECT_EQ(count_of(err, "PAIRING_ATTEMPT_FAIL: "), 1u) << err;
  EXPECT_EQ(count_of(err, "PAIRED: joiner " + joiner_hex()), 1u) << err;
  EXPECT_EQ(*accepted_, 2);
}

TEST_F(Pairhost, RefusedRetryStillReportsTheWrongCode) {
  seed_home_subnets();
  clock_.frozen = true;  // the retry then falls inside the first failure's back-off
  serve_host();
  ::testing::internal::CaptureStderr();
  auto joined = join("000000" == code_for_step(base_step()) ? "111111" : "000000",
                     JoinTimings{.retry_pause = 10ms});
  ASSERT_TRUE(eventually([&] { return *finished_ == 2; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), PairError::wrong_code());
  EXPECT_EQ(count_of(err, "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited"), 1u)
      << err;
  EXPECT_EQ(count_of(err, "code had just rotated"), 0u);
}

TEST_F(Pairhost, BusySubnetIsRateLimitedWithoutSecondsAndNotRetried) {
  seed_home_subnets();
  {
    auto guard = lock_->try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->try_begin("tandrove", ntp::corrected_now()));
  }
  serve_host();
  auto joined = join(code_for_step(base_step()), JoinTimings{.retry_pause = 0ms});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().debug(), "RateLimited(None)");
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  EXPECT_EQ(*accepted_, 1);
  EXPECT_FALSE(std::filesystem::exists(perch::roster_path()));
}

TEST_F(Pairhost, FirstAttemptTimeLimitIsNotRetried) {
  // A seed holder that accepts the connection and then says nothing.
  serve([](transport::Connection c) -> asio::awaitable<void> {
    (void)co_await runtime::with_timeout(10s, c.closed());
  });
  auto joined = join(code_for_step(base_step()), JoinTimings{.ceremony_limit = 1s});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), PairError::other("ceremony exceeded 1s"));
  EXPECT_EQ(*accepted_, 1);
  EXPECT_FALSE(std::filesystem::exists(perch::subnet_path()));
}

TEST_F(Pairhost, UnreachableHostIsNoSeedHolder) {
  // An address whose endpoint is gone.
  auto gone_rt = std::make_unique<runtime::Runtime>(runtime::RuntimeConfig{.workers = 1});
  transport::Endpoint gone = bind(*gone_rt, identity_of(0x33));
  const transport::EndpointAddr addr = endpoint::endpoint_addr(gone);
  gone_rt->block_on(endpoint::close_endpoint(gone));
  gone_rt->shutdown();

  auto r = join_rt_->block_on(
      runtime::with_timeout(30s, pair_join(join_ep_, "tandrove", "123456", addr, JoinTimings{})));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, PairError::Kind::NoSeedHolder);
  EXPECT_EQ(r->error().text.rfind("connect failed: ", 0), 0u) << r->error().debug();
  EXPECT_FALSE(std::filesystem::exists(perch::subnet_path()));
  EXPECT_FALSE(std::filesystem::exists(perch::roster_path()));
}

TEST_F(Pairhost, MeetingPointPassesRepeatUntilFoundOrGivenUp) {
  seed_home_subnets();
  serve_host();
  struct Case {
    const char* name;
    int succeed_on;  // the pass that finds the seed holder; 0: never
    // The found case ends at its third pass, long before it would give up, however busy the
    // machine; the other gives up after 2 s at 100 ms pauses.
    runtime::Duration give_up;
  };
  const Case cases[] = {{"found on the third pass", 3, 20s}, {"never found", 0, 2s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto steps = std::make_shared<std::vector<std::uint64_t>>();
    const transport::EndpointAddr addr = host_addr();
    JoinTimings timings{.probe_pause = 100ms, .meet_give_up = c.give_up};
    timings.probe = [passes, steps, addr, c](transport::Endpoint ep, std::string subnet,
                                             std::uint64_t step)
        -> asio::awaitable<std::expected<transport::Connection, meet::MeetError>> {
      steps->push_back(step);
      EXPECT_EQ(subnet, "tandrove");
      if (++*passes != c.succeed_on) {
        co_return std::unexpected(meet::MeetError::protocol("meet probe timed out"));
      }
      auto conn =
          co_await endpoint::connect_endpoint(ep, addr, endpoint::alpn(endpoint::PAIR_ALPN));
      if (!conn) {
        co_return std::unexpected(meet::MeetError::from_endpoint(conn.error()));
      }
      co_return *conn;
    };
    auto r = join_rt_->block_on(runtime::with_timeout(
        30s, joiner_meet(join_ep_, "tandrove", std::nullopt, std::move(timings))));
    ASSERT_TRUE(r);
    if (c.succeed_on != 0) {
      ASSERT_TRUE(*r) << r->error().debug();
      EXPECT_EQ(endpoint_public_key(**r), host_hex());
      EXPECT_EQ(*passes, 3);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(),
                PairError::no_seed_holder("rendezvous meet protocol error: meet probe timed out"));
      // 2 s at 100 ms pauses: a handful of passes, not one and not a busy loop.
      EXPECT_GE(*passes, 2);
      EXPECT_LE(*passes, 21);
    }
    for (std::uint64_t s : *steps) {
      EXPECT_EQ(s, base_step());
    }
  }
}

TEST_F(Pairhost, JoinerWithoutAnAddressFindsTheSeedHolderThroughTheMeetingPoint) {
  seed_home_subnets();
  serve_host();
  // Ids alone are resolved from an in-process table instead of the local network.
  auto table = std::make_shared<TableLookup::Shared>();
  endpoint::set_local_lookup_factory([table](asio::any_io_executor) {
    return std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error>(
        std::make_shared<TableLookup>(table));
  });
  auto meeting_point = host_rt_->block_on(meet::meet_serve("tandrove", base_step(),
                                                           endpoint::RelayChoice::disabled(), false,
                                                           endpoint::EndpointBindMode::loopback()));
  ASSERT_TRUE(meeting_point) << meeting_point.error().debug();
  host_rt_->spawn(
      [](transport::Endpoint mp, transport::EndpointAddr reply) -> asio::awaitable<void> {
        for (;;) {
          (void)co_await meet::answer_probe(mp, reply);
        }
      }(*meeting_point, first_host_addr()));  // one host connection, as `dial` says
  transport::Endpoint prober = bind(*join_rt_, identity_of(0x44), /*no_mdns=*/false);

  ::testing::internal::CaptureStderr();
  auto joined = join_rt_->block_on(runtime::with_timeout(
      30s, pair_join(prober, "tandrove", code_for_step(base_step()), std::nullopt, JoinTimings{})));
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().debug() << err;
  EXPECT_EQ(**joined, "joined subnet 'tandrove'");
  EXPECT_EQ(count_of(err, "PAIRED: joiner " + endpoint::node_id_hex(prober)), 1u) << err;
}

TEST_F(Pairhost, JoinerAndSeedHolderPairEndToEnd) {
  seed_home_subnets();
  serve_host();
  ::testing::internal::CaptureStderr();
  auto joined = join(code_for_step(base_step()));
  ASSERT_TRUE(eventually([&] { return *finished_ == 1; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined) << joined.error().debug();
  EXPECT_EQ(*joined, "joined subnet 'tandrove'");
  EXPECT_EQ(err, "PAIRED: joiner " + joiner_hex() + " recorded in subnet 'tandrove'\n");
  // Both sides saved into one home; whichever save came last, both members are listed there.
  const RosterStore roster = RosterStore::load();
  EXPECT_NE(member(roster, "tandrove", host_hex()), nullptr);
  EXPECT_NE(member(roster, "tandrove", joiner_hex()), nullptr);
  EXPECT_NE(SubnetStore::load().find("tandrove"), nullptr);
}

}  // namespace
}  // namespace qel::pairhost
