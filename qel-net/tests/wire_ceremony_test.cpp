// Both pairing roles against each other and against scripted peers that misbehave at each step.
// The fixture's tests run over the in-memory connection pair and over a real loopback QUIC
// connection; the few that need a peer id no QUIC handshake would accept run in memory only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "net_test_support.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/net/pairing/wire_io.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/testing/bytes.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/memory.hpp"

namespace qel::wire {
namespace {

using namespace std::chrono_literals;
using qel::testing::concat;
using qel::testing::identity_of;
using qel::testing::u32;
using roster::RosterEntry;
using roster::Tombstone;

constexpr std::string_view kPairAlpn = "qel-core/pair/0";
constexpr std::uint64_t kNow = 1'700'000'010;  // step 56666667, 10 s into it
// The responder's subnet is created at this epoch; the joiner must store this epoch, or the one
// its Seed carries.
constexpr std::uint64_t kEpoch = 3;

enum class Backend { Memory, Quic };

// Names each instance, so test names end in Memory or Quic.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Quic";
}

Bytes alpn_bytes() {
  return Bytes(kPairAlpn.begin(), kPairAlpn.end());
}

// Fills the seed with 0x30, 0x31 and so on, one value per index.
SeedBytes test_seed() {
  SeedBytes s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>(0x30 + i);
  }
  return s;
}

std::uint64_t step_of(std::uint64_t now) {
  return totp::totp_step(now).first;
}

// What a scripted peer writes in place of the frame the ceremony expects: a frame, or raw
// bytes (length prefix included). The peer finishes its send half right after.
using Out = std::variant<PairingFrame, Bytes>;

// Holds both halves of one bidirectional stream, so the scripts can read and write through one
// value.
struct Stream {
  transport::SendStream send;
  transport::RecvStream recv;
};

// Both ends of one established pairing connection, and what keeps them alive.
struct Link {
  transport::Connection joiner;
  transport::Connection responder;
  std::vector<transport::Endpoint> endpoints;
};

// Runs both pairing roles in one process. The responder has "tandrove" at kEpoch and "other" at
// epoch 9, and its roster and tombstones cover both subnets, so tests can check that only
// "tandrove" rows reach the joiner. Each test gets fresh stores, a limiter and a two-worker
// runtime.
class WireCeremony : public ::testing::TestWithParam<Backend> {
 public:
  void SetUp() override {
    auto created = responder_subnets.create("tandrove", seed, kEpoch);
    ASSERT_TRUE(created);
    // A second subnet whose rows must never travel to a joiner of "tandrove".
    ASSERT_TRUE(responder_subnets.create("other", SeedBytes{}, 9));
    responder_roster.members = {
        RosterEntry{"aa", "tandrove", "host", "m-host", std::nullopt, "100", 1},
        RosterEntry{"bb", "other", "x", "m-x", std::nullopt, "101", 0},
        RosterEntry{
            "cc", "tandrove", "peer", "m-peer",
            nlohmann::ordered_json{{"id", "cc"}, {"addrs", nlohmann::ordered_json::array()}}, "102",
            7},
    };
    responder_roster.tombstones = {Tombstone{"dd", "other", "5"}, Tombstone{"ee", "tandrove", "6"}};
    // The code the responder expects at kNow; tests that want it accepted send exactly this.
    code = expected_code(seed, step_of(kNow));
  }

  void TearDown() override {
    // Endpoints close before the runtime they run on goes away.
    for (auto& ep : link_endpoints_) {
      rt.block_on(endpoint::close_endpoint(ep));
    }
  }

  Link connect() {
    if (GetParam() == Backend::Memory) {
      auto [a, b] = transport::memory_connection_pair(
          joiner_id.public_key().to_bytes(), responder_id.public_key().to_bytes(), alpn_bytes());
      // The in-memory pair needs no endpoints, so TearDown has nothing to close.
      return Link{a, b, {}};
    }
    return connect_quic();
  }

  Link connect_quic() {
    auto bind = [&](const identity::Identity& id) {
      // Each bound endpoint is recorded before it is returned, so TearDown closes it even if a
      // later step fails.
      auto ep = qel::testing::bind_loopback(rt, id, {alpn_bytes()});
      // The test cannot go on without it: a failed bind ends the test (GoogleTest reports the
      // throw).
      if (!ep)
        throw std::runtime_error("bind: " + ep.error().debug());
      link_endpoints_.push_back(*ep);
      return *ep;
    };
    transport::Endpoint joiner_ep = bind(joiner_id);
    transport::Endpoint responder_ep = bind(responder_id);
    // The accept is spawned before the dial, so it is already waiting when the connection arrives.
    auto accepted = rt.spawn(qel::testing::accept_one(responder_ep));
    // One address: the connection accepted first is then the one dialled.
    auto dialled = rt.block_on(endpoint::connect_endpoint(
        joiner_ep, qel::testing::first_address(endpoint::endpoint_addr(responder_ep)),
        alpn_bytes()));
    // EXPECT rather than ASSERT because the function returns a Link; a failed side becomes a
    // default Connection, and later steps on it fail.
    EXPECT_TRUE(dialled) << dialled.error().debug();
    auto responder_conn = accepted.join_blocking();
    EXPECT_TRUE(responder_conn && *responder_conn);
    return Link{dialled ? *dialled : transport::Connection{},
                responder_conn ? *responder_conn : transport::Connection{},
                {joiner_ep, responder_ep}};
  }

  // Runs `op` with a generous guard so that a ceremony that hangs fails the test instead.
  template <class T>
  T run(asio::awaitable<T> op) {
    // A timeout both records a failure and throws, since there is no value to return.
    auto r = rt.block_on(runtime::with_timeout(10s, std::move(op)));
    if (!r) {
      ADD_FAILURE() << "operation did not finish";
      throw std::runtime_error("hung");
    }
    return std::move(*r);
  }

  template <class A, class B>
  std::pair<A, B> run_both(asio::awaitable<A> a, asio::awaitable<B> b) {
    // b runs on the runtime's workers while a blocks this thread, so the two sides really run at
    // the same time; each has its own 10 s guard.
    auto other = rt.spawn(runtime::with_timeout(10s, std::move(b)));
    A ra = run(std::move(a));
    auto rb = other.join_blocking();
    // The join can fail, or the inner timeout can elapse; either is reported as a hang.
    if (!rb || !*rb) {
      ADD_FAILURE() << "peer task did not finish";
      throw std::runtime_error("hung");
    }
    return {std::move(ra), std::move(**rb)};
  }

  asio::awaitable<Result<void>> joiner(transport::Connection& conn, std::string_view subnet_name,
                                       std::string_view joiner_code, std::uint64_t now,
                                       std::uint64_t step_back = 0) {
    // Always passes the fixture's intro, so the responder's outcome and the Hello carry it unless
    // a test changes intro.
    co_return co_await run_initiator(conn, joiner_id.public_key(), subnet_name, joiner_code,
                                     joiner_subnets, joiner_roster, now, step_back, intro);
  }

  asio::awaitable<Result<ResponderOutcome>> responder(transport::Connection& conn) {
    // Passes no ceremony limit, so accept_responder's default limit applies.
    co_return co_await accept_responder(conn, responder_id.public_key(), responder_subnets,
                                        responder_roster, limiter, kNow);
  }

  // Declared first, so it is destroyed last, after the stores and the endpoint list.
  runtime::Runtime rt{runtime::RuntimeConfig{.workers = 2}};
  identity::Identity joiner_id = identity_of(0x11);
  identity::Identity responder_id = identity_of(0x22);
  SeedBytes seed = test_seed();
  std::string code;
  std::optional<Intro> intro = Intro{"joiner-box", "m-joiner"};

  subnet::SubnetStore responder_subnets;
  roster::RosterStore responder_roster;
  ratelimit::PairingLimiter limiter;
  subnet::SubnetStore joiner_subnets;
  roster::RosterStore joiner_roster;
  std::vector<transport::Endpoint> link_endpoints_;
};

// ---- scripted peers ---------------------------------------------------------------------------

asio::awaitable<void> put(Stream& s, const Out& out) {
  // A frame goes through the length-prefixed encoder, while raw bytes are written as they are;
  // either way the send half is finished, so the peer sees the stream end right after.
  if (const auto* frame = std::get_if<PairingFrame>(&out)) {
    (void)co_await write_frame(s.send, encode_frame(*frame));
  } else {
    (void)co_await s.send.write_all(std::get<Bytes>(out));
  }
  (void)s.send.finish();
}

// Every frame the other side still sends, up to the end of its stream.
asio::awaitable<std::vector<PairingFrame>> drain(Stream& s) {
  std::vector<PairingFrame> frames;
  for (;;) {
    // Stops at the first failed read, whether at end of stream or on an error, so the list is
    // exactly what the real side sent after the script's output.
    auto f = co_await read_frame(s.recv);
    if (!f) {
      co_return frames;
    }
    frames.push_back(std::move(*f));
  }
}

// ---- both roles for real ----------------------------------------------------------------------

TEST_P(WireCeremony, JoinerReceivesTheSubnetItsEpochAndOnlyItsRoster) {
  Link link = connect();
  auto [joined, answered] =
      run_both(joiner(link.joiner, "tandrove", code, kNow), responder(link.responder));
  ASSERT_TRUE(joined) << joined.error().debug();
  ASSERT_TRUE(answered) << answered.error().debug();

  // The outcome names the joiner's key in hex, the subnet it joined and the intro it sent.
  EXPECT_EQ(*answered, (ResponderOutcome{identity::public_key_hex(joiner_id.public_key()),
                                         "tandrove", intro}));
  const subnet::SubnetRecord* record = joiner_subnets.find("tandrove");
  ASSERT_NE(record, nullptr);
  // The joiner stores the responder's seed and epoch, and no other subnet.
  EXPECT_EQ(record->seed(), std::optional(seed));
  EXPECT_EQ(record->epoch, kEpoch);
  EXPECT_EQ(joiner_subnets.subnets.size(), 1u);
  // Exactly the subnet's own members and tombstones, nothing of "other".
  EXPECT_EQ(joiner_roster, responder_roster.for_subnet("tandrove"));

  const ratelimit::LimiterEntry* entry = limiter.entry("tandrove");
  ASSERT_NE(entry, nullptr);
  // A successful ceremony leaves the entry at its default: no failures, not active, no wait.
  EXPECT_EQ(*entry, ratelimit::LimiterEntry{});
}

TEST_P(WireCeremony, StepsWithinOneOfTheRespondersAreAccepted) {
  struct Case {
    std::int64_t joiner_offset;  // seconds between the joiner's clock and the responder's
    std::uint64_t step_back;
    bool accepted;
  };
  const Case cases[] = {
      {-30, 0, true}, {30, 0, true}, {0, 1, true}, {-60, 0, false}, {60, 0, false}, {-30, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.joiner_offset) + " s, step_back " + std::to_string(c.step_back));
    limiter = ratelimit::PairingLimiter{};
    joiner_subnets = {};
    // kNow begins step 56666667, so -30 s lands in the step before and +30 s in the step after,
    // both accepted; -60 s is two steps back and refused, and so is -30 s with step_back 1. The
    // cast wraps a negative offset, and the unsigned addition wraps back to kNow minus 30 or 60.
    const std::uint64_t joiner_now = kNow + static_cast<std::uint64_t>(c.joiner_offset);
    // The joiner derives its code from the step it will announce, so only the step decides whether
    // it is accepted.
    const std::uint64_t joiner_step = step_of(joiner_now) - c.step_back;
    const std::string joiner_code = expected_code(seed, joiner_step);
    Link link = connect();
    auto [joined, answered] =
        run_both(joiner(link.joiner, "tandrove", joiner_code, joiner_now, c.step_back),
                 responder(link.responder));
    if (c.accepted) {
      EXPECT_TRUE(joined) << joined.error().debug();
      EXPECT_TRUE(answered) << answered.error().debug();
    } else {
      ASSERT_FALSE(joined);
      ASSERT_FALSE(answered);
      EXPECT_EQ(joined.error(), WireError::outside_window());
      EXPECT_EQ(answered.error(), WireError::outside_window());
      // A joiner whose clock is off has not tried a code: the subnet is free and owes nothing.
      EXPECT_EQ(*limiter.entry("tandrove"), ratelimit::LimiterEntry{});
      EXPECT_EQ(joiner_subnets.find("tandrove"), nullptr);
    }
  }
}

TEST_P(WireCeremony, WrongCodeFailsBothSidesAndCostsTheSubnetAFailure) {
  Link link = connect();
  // Picks a code that cannot be the right one, whatever the seed yields at kNow.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto [joined, answered] =
      run_both(joiner(link.joiner, "tandrove", wrong, kNow), responder(link.responder));
  ASSERT_FALSE(joined);
  ASSERT_FALSE(answered);
  const auto kcf = WireError::inner_error(spake::SpakeError::key_confirmation_failed());
  // The joiner rejects the responder's tag and aborts with reason 6, which the responder
  // reads as the key-confirmation failure.
  EXPECT_EQ(joined.error(), kcf);
  EXPECT_EQ(answered.error(), kcf);
  EXPECT_TRUE(joiner_subnets.subnets.empty());
  EXPECT_TRUE(joiner_roster.members.empty());
  const ratelimit::LimiterEntry* entry = limiter.entry("tandrove");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->failures, 1u);
  EXPECT_FALSE(entry->active_since);
  // After one failure at kNow, the next ceremony is allowed from kNow + 1.
  EXPECT_EQ(entry->next_allowed, kNow + 1);
}

TEST_P(WireCeremony, ResponderRefusalsReachTheJoinerAsAbortReasons) {
  struct Case {
    const char* what;
    std::function<void(WireCeremony&)> prepare;
    std::string subnet;
    WireError joiner_error;
    WireError responder_error;
    std::optional<ratelimit::LimiterEntry> entry_after;
  };
  const Case cases[] = {
      {"unknown subnet", [](WireCeremony&) {}, "nowhere", WireError::unknown_subnet("nowhere"),
       WireError::unknown_subnet("nowhere"), std::nullopt},
      {"busy", [](WireCeremony& t) { ASSERT_TRUE(t.limiter.try_begin("tandrove", kNow - 59)); },
       "tandrove", WireError::refused(ratelimit::Refusal::busy()),
       WireError::refused(ratelimit::Refusal::busy()), ratelimit::LimiterEntry{kNow - 59, 0, 0}},
      {"rate limited",
       [](WireCeremony& t) {
         // After three failures at kNow the entry waits until kNow + 4, and the refusal carries
         // that same 4 seconds.
         ASSERT_TRUE(t.limiter.try_begin("tandrove", kNow - 10));
         for (int i = 0; i < 3; ++i) {
           t.limiter.finish_failure("tandrove", kNow);
         }
       },
       "tandrove", WireError::refused(ratelimit::Refusal::rate_limited(4)),
       WireError::refused(ratelimit::Refusal::rate_limited(4)),
       ratelimit::LimiterEntry{std::nullopt, kNow + 4, 3}},
      {"malformed stored seed",
       [](WireCeremony& t) { t.responder_subnets.find("tandrove")->seed_hex.pop_back(); },
       "tandrove", WireError::inner_error(spake::SpakeError::key_confirmation_failed()),
       WireError::protocol("stored seed is malformed"), ratelimit::LimiterEntry{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    limiter = ratelimit::PairingLimiter{};
    responder_subnets = {};
    // Rebuilds both subnets and the roster from scratch, undoing whatever the previous case's
    // prepare step changed.
    SetUp();
    c.prepare(*this);
    Link link = connect();
    auto [joined, answered] =
        run_both(joiner(link.joiner, c.subnet, code, kNow), responder(link.responder));
    ASSERT_FALSE(joined);
    ASSERT_FALSE(answered);
    EXPECT_EQ(joined.error(), c.joiner_error) << joined.error().debug();
    EXPECT_EQ(answered.error(), c.responder_error) << answered.error().debug();
    const ratelimit::LimiterEntry* entry = limiter.entry(c.subnet);
    // Compares an entry that may be absent: nullopt in the case means the limiter must hold no
    // entry for that subnet.
    EXPECT_EQ(entry ? std::optional(*entry) : std::nullopt, c.entry_after);
    EXPECT_TRUE(joiner_subnets.subnets.empty());
  }
}

TEST_P(WireCeremony, ExistingSubnetStaysAsItWasWhileTheRosterIsApplied) {
  // The joiner already holds "tandrove" with a zero seed at epoch 42; pairing must leave that
  // record as it was and still merge the roster.
  ASSERT_TRUE(joiner_subnets.create("tandrove", SeedBytes{}, 42));
  const subnet::SubnetRecord before = *joiner_subnets.find("tandrove");
  Link link = connect();
  auto [joined, answered] =
      run_both(joiner(link.joiner, "tandrove", code, kNow), responder(link.responder));
  ASSERT_TRUE(joined) << joined.error().debug();
  ASSERT_TRUE(answered);
  ASSERT_EQ(joiner_subnets.subnets.size(), 1u);
  EXPECT_EQ(joiner_subnets.subnets[0], before);
  EXPECT_EQ(joiner_roster, responder_roster.for_subnet("tandrove"));
}

// A ceremony that runs past its limit is finished by how far its joiner got: one that fell silent
// before its SPAKE message has tried no code, one that fell silent after it has.
TEST_P(WireCeremony, ACeremonyPastItsLimitIsFinishedByHowFarTheJoinerGot) {
  struct Case {
    const char* what;
    bool sends_spake1;
    ratelimit::LimiterEntry after;
  };
  const Case cases[] = {
      {"silent after the Hello", false, ratelimit::LimiterEntry{}},
      {"silent after Spake1", true, ratelimit::LimiterEntry{std::nullopt, kNow + 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    limiter = ratelimit::PairingLimiter{};
    Link link = connect();
    // A joiner that sends a Hello and then, optionally, a real Spake1, but never answers after
    // that.
    auto script = [](transport::Connection& conn, bool sends_spake1,
                     std::string joiner_code) -> asio::awaitable<void> {
      auto opened = co_await conn.open_bi();
      if (!opened) {
        co_return;
      }
      Stream s{opened->first, opened->second};
      (void)co_await write_frame(s.send, encode_hello("tandrove", step_of(kNow), std::nullopt));
      if (sends_spake1) {
        auto announce = co_await read_frame(s.recv);
        // The responder's key comes from the connection, as in the real joiner; without it the
        // script gives up.
        auto key = remote_public_key(conn);
        if (!announce || !key) {
          co_return;
        }
        auto start = spake::spake_start_initiator(
            transcript::PairingContext{"tandrove", kEpoch, step_of(kNow),
                                       identity_of(0x11).public_key(), *key},
            joiner_code);
        (void)co_await write_frame(s.send, encode_spake1(start.message));
      }
      // Then silence: the responder waits until its ceremony limit cuts it off.
      (void)co_await drain(s);
    };
    auto silent = rt.spawn(script(link.joiner, c.sends_spake1, code));
    // Calls receive_hello and answer_hello directly to give the ceremony a 1 s limit, far inside
    // run's 10 s guard. The result is an Elapsed error when the limit cuts the ceremony off.
    auto answered =
        run([](WireCeremony& t, transport::Connection& conn)
                -> asio::awaitable<std::expected<Result<ResponderOutcome>, runtime::Elapsed>> {
          auto joiner = co_await receive_hello(conn, std::nullopt);
          if (!joiner) {
            co_return Result<ResponderOutcome>(std::unexpected(joiner.error()));
          }
          auto answering = answer_hello(conn, std::move(*joiner), t.responder_id.public_key(),
                                        t.responder_subnets, t.responder_roster, t.limiter, kNow,
                                        std::nullopt, 1s);
          co_return co_await std::move(answering);
        }(*this, link.responder));
    // The ceremony must end by its own limit; if it ended with a result instead, the message shows
    // that result's error.
    EXPECT_FALSE(answered) << (answered && !*answered ? answered->error().debug() : "answered");
    const ratelimit::LimiterEntry* entry = limiter.entry("tandrove");
    ASSERT_NE(entry, nullptr);
    // Silence before Spake1 leaves the entry at its default; silence after it costs one failure
    // and a wait until kNow + 1.
    EXPECT_EQ(*entry, c.after);
    // Closing both connections ends the script's drain, so its task can be joined.
    link.joiner.close(0, {});
    link.responder.close(0, {});
    (void)silent.join_blocking();
  }
}

// ---- a scripted responder against the real joiner ---------------------------------------------

struct JoinerCase {
  const char* what;
  int stage;  // 0: in place of Announce, 1: of Spake2, 2: of Done, 3: of Seed
  // Receives the honest responder's reply once one exists, so a case can tamper with it; at stage
  // 0 it gets null.
  std::function<Out(const spake::ResponderReply*)> out;
  WireError error;
  std::vector<PairingFrame> joiner_sends_after;  // what the script reads back afterwards
};

// Plays the responder honestly up to `stage`, then writes the case's output.
asio::awaitable<std::vector<PairingFrame>> scripted_responder(transport::Connection& conn,
                                                              const JoinerCase& c,
                                                              identity::PublicKey own,
                                                              std::string code) {
  // Any step where the real joiner departs from the honest script ends the script with an empty
  // list, which then fails the comparison in the test.
  auto accepted = co_await conn.accept_bi();
  if (!accepted) {
    co_return std::vector<PairingFrame>{};
  }
  Stream s{accepted->first, accepted->second};
  auto hello = co_await read_frame(s.recv);
  if (!hello || !hello->get_if<Hello>()) {
    co_return std::vector<PairingFrame>{};
  }
  const Hello h = *hello->get_if<Hello>();
  if (c.stage == 0) {
    co_await put(s, c.out(nullptr));
    co_return co_await drain(s);
  }
  (void)co_await write_frame(s.send, encode_announce(kEpoch));
  auto spake1 = co_await read_frame(s.recv);
  if (!spake1 || !spake1->get_if<Spake1>()) {
    co_return std::vector<PairingFrame>{};
  }
  auto joiner_key = remote_public_key(conn);
  // Builds the context from the subnet and step in the joiner's Hello and the key the connection
  // reports for the joiner, just as the real responder would.
  auto reply =
      spake::spake_respond(transcript::PairingContext{h.subnet, kEpoch, h.step, *joiner_key, own},
                           code, spake1->get_if<Spake1>()->msg);
  if (!reply) {
    co_return std::vector<PairingFrame>{};
  }
  if (c.stage == 1) {
    co_await put(s, c.out(&*reply));
    co_return co_await drain(s);
  }
  (void)co_await write_frame(s.send, encode_spake2(reply->message, reply->tag));
  auto confirm = co_await read_frame(s.recv);
  if (!confirm || !confirm->get_if<Confirm>()) {
    co_return std::vector<PairingFrame>{};
  }
  if (c.stage == 2) {
    co_await put(s, c.out(&*reply));
    co_return co_await drain(s);
  }
  (void)co_await write_frame(s.send, encode_done(true));
  co_await put(s, c.out(&*reply));
  co_return co_await drain(s);
}

TEST_P(WireCeremony, JoinerEndsWithTheRightErrorWhenTheResponderMisbehaves) {
  auto frame = [](PairingFrame f) {
    // Wraps a fixed frame as a case output that ignores the reply.
    return [f](const spake::ResponderReply*) -> Out { return f; };
  };
  auto raw = [](Bytes b) { return [b](const spake::ResponderReply*) -> Out { return b; }; };
  const auto kcf = WireError::inner_error(spake::SpakeError::key_confirmation_failed());
  // A length prefix of 12 followed by only three bytes before the stream ends, so the read fails
  // as I/O.
  const Bytes cut_short = concat({u32(12), {2, 0, 0}});
  // A one-byte frame whose only byte is 9, which the joiner reports as an unknown tag.
  const Bytes unknown_tag = concat({u32(1), {9}});
  // What the joiner sends back after rejecting a Spake2.
  const Abort abort6{6, 0};

  const JoinerCase cases[] = {
      {"Done for Announce",
       0,
       frame(Done{true}),
       WireError::protocol("expected Announce, got Done"),
       {}},
      {"Abort 1 for Announce",
       0,
       frame(Abort{1, 0}),
       WireError::refused(ratelimit::Refusal::busy()),
       {}},
      {"Abort 2 for Announce",
       0,
       frame(Abort{2, 37}),
       WireError::refused(ratelimit::Refusal::rate_limited(37)),
       {}},
      {"Abort 3 for Announce", 0, frame(Abort{3, 0}), WireError::outside_window(), {}},
      {"Abort 4 names the joiner's subnet",
       0,
       frame(Abort{4, 0}),
       WireError::unknown_subnet("tandrove"),
       {}},
      {"Abort 9 for Announce",
       0,
       frame(Abort{9, 0}),
       WireError::protocol("unknown abort reason 9"),
       {}},
      {"oversized frame",
       0,
       raw(u32(70000)),
       WireError::protocol("frame length 70000 out of range"),
       {}},
      {"unknown tag", 0, raw(unknown_tag), WireError::protocol("unknown frame tag 9"), {}},
      {"announce cut short", 0, raw(cut_short), WireError::io(""), {}},
      {"stream ends instead of Announce", 0, raw({}), WireError::io(""), {}},
      {"Announce for Spake2",
       1,
       frame(Announce{1}),
       WireError::protocol("expected Spake2, got Announce"),
       {}},
      {"Abort 5 for Spake2", 1, frame(Abort{5, 0}), kcf, {}},
      {"Spake2 with a wrong tag",
       1,
       [](const spake::ResponderReply* r) -> Out {
         // Keeps the honest message but zeroes the tag, so the joiner's confirmation fails and it
         // answers with Abort 6.
         return PairingFrame(Spake2{Bytes(r->message.begin(), r->message.end()), Tag{}});
       },
       kcf,
       {abort6}},
      {"Spake2 with a short message",
       1,
       [](const spake::ResponderReply* r) -> Out {
         // One byte short makes the SPAKE message invalid; the joiner still answers with Abort 6.
         return PairingFrame(Spake2{Bytes(r->message.begin(), r->message.end() - 1), r->tag});
       },
       WireError::inner_error(spake::SpakeError::handshake("invalid length")),
       {abort6}},
      {"Seed for Done", 2, frame(Seed{}), WireError::protocol("expected Done, got Seed"), {}},
      {"Done rejecting", 2, frame(Done{false}), kcf, {}},
      {"Abort 6 for Done", 2, frame(Abort{6, 0}), kcf, {}},
      {"Abort for Seed",
       3,
       frame(Abort{1, 0}),
       WireError::protocol("expected Seed, got Abort"),
       {}},
      {"Done for Seed", 3, frame(Done{true}), WireError::protocol("expected Seed, got Done"), {}},
      {"undecodable Seed", 3, raw(cut_short), WireError::io(""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    joiner_subnets = {};
    joiner_roster = {};
    Link link = connect();
    auto [joined, script_read] =
        run_both(joiner(link.joiner, "tandrove", code, kNow),
                 scripted_responder(link.responder, c, responder_id.public_key(), code));
    ASSERT_FALSE(joined);
    // For I/O errors only the kind is compared; the text given in the case is not checked.
    if (c.error.kind == WireError::Kind::Io) {
      EXPECT_EQ(joined.error().kind, WireError::Kind::Io) << joined.error().debug();
    } else {
      EXPECT_EQ(joined.error(), c.error) << joined.error().debug();
    }
    EXPECT_EQ(script_read, c.joiner_sends_after);
    // No failure may leave a subnet, member or tombstone behind on the joiner.
    EXPECT_TRUE(joiner_subnets.subnets.empty());
    EXPECT_TRUE(joiner_roster.members.empty() && joiner_roster.tombstones.empty());
  }
}

TEST_P(WireCeremony, JoinerAnnouncesItsStepAndTakesASeedWithoutLists) {
  struct Case {
    std::uint64_t now;
    std::uint64_t step_back;
    std::uint64_t announced;
  };
  // At 15 s the joiner is in step 0, so step_back 1 must still announce 0 rather than wrap below
  // it.
  const Case cases[] = {{kNow, 0, step_of(kNow)}, {kNow, 1, step_of(kNow) - 1}, {15, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    joiner_subnets = {};
    Link link = connect();
    auto script = [](transport::Connection& conn, const identity::PublicKey own,
                     SeedBytes seed_bytes) -> asio::awaitable<std::optional<Hello>> {
      auto accepted = co_await conn.accept_bi();
      if (!accepted) {
        co_return std::nullopt;
      }
      Stream s{accepted->first, accepted->second};
      auto hello = co_await read_frame(s.recv);
      if (!hello || !hello->get_if<Hello>()) {
        co_return std::nullopt;
      }
      const Hello h = *hello->get_if<Hello>();
      (void)co_await write_frame(s.send, encode_announce(kEpoch));
      auto spake1 = co_await read_frame(s.recv);
      auto joiner_key = remote_public_key(conn);
      if (!spake1 || !spake1->get_if<Spake1>() || !joiner_key) {
        co_return std::nullopt;
      }
      auto reply = spake::spake_respond(
          transcript::PairingContext{h.subnet, kEpoch, h.step, *joiner_key, own},
          expected_code(seed_bytes, h.step), spake1->get_if<Spake1>()->msg);
      if (!reply) {
        co_return std::nullopt;
      }
      (void)co_await write_frame(s.send, encode_spake2(reply->message, reply->tag));
      (void)co_await read_frame(s.recv);
      (void)co_await write_frame(s.send, encode_done(true));
      // A Seed that ends right after its epoch: drop the two zero list counts.
      Bytes body = encode_seed(seed_bytes, 8, {}, {});
      // Each count is four bytes, so cutting eight bytes ends the body right after the epoch.
      body.resize(body.size() - 8);
      (void)co_await write_frame(s.send, body);
      co_return h;
    };
    const std::string joiner_code = expected_code(seed, c.announced);
    auto [joined, hello] =
        run_both(joiner(link.joiner, "tandrove", joiner_code, c.now, c.step_back),
                 script(link.responder, responder_id.public_key(), seed));
    ASSERT_TRUE(joined) << joined.error().debug();
    ASSERT_TRUE(hello);
    // The Hello carries the announced step and the fixture's intro.
    EXPECT_EQ(*hello, (Hello{"tandrove", c.announced, intro}));
    ASSERT_NE(joiner_subnets.find("tandrove"), nullptr);
    EXPECT_EQ(joiner_subnets.find("tandrove")->epoch, 8u);  // the Seed's epoch, not Announce's
    EXPECT_TRUE(joiner_roster.members.empty());
  }
}

// ---- a scripted joiner against the real responder ---------------------------------------------

struct ResponderCase {
  const char* what;
  int stage;  // 0: in place of Hello, 1: of Spake1, 2: of Confirm
  // Receives the honest start once one exists; at stage 0 it gets null.
  std::function<Out(const spake::InitiatorStart*)> out;
  WireError error;
  std::vector<PairingFrame> responder_sends_after;
  // The limiter entry's failures afterwards (nullopt: no entry): one only once a SPAKE message
  // arrived, whatever became of it.
  std::optional<std::uint32_t> failures;
};

asio::awaitable<std::vector<PairingFrame>> scripted_joiner(transport::Connection& conn,
                                                           const ResponderCase& c,
                                                           identity::PublicKey own,
                                                           std::string code) {
  auto opened = co_await conn.open_bi();
  if (!opened) {
    co_return std::vector<PairingFrame>{};
  }
  Stream s{opened->first, opened->second};
  if (c.stage == 0) {
    co_await put(s, c.out(nullptr));
    co_return co_await drain(s);
  }
  (void)co_await write_frame(s.send, encode_hello("tandrove", step_of(kNow), std::nullopt));
  auto announce = co_await read_frame(s.recv);
  if (!announce || !announce->get_if<Announce>()) {
    co_return std::vector<PairingFrame>{};
  }
  auto responder_key = remote_public_key(conn);
  // Built from the epoch in the responder's Announce and the responder key the connection reports.
  auto start = spake::spake_start_initiator(
      transcript::PairingContext{"tandrove", announce->get_if<Announce>()->epoch, step_of(kNow),
                                 own, *responder_key},
      code);
  if (c.stage == 1) {
    co_await put(s, c.out(&start));
    co_return co_await drain(s);
  }
  (void)co_await write_frame(s.send, encode_spake1(start.message));
  auto spake2 = co_await read_frame(s.recv);
  if (!spake2 || !spake2->get_if<Spake2>()) {
    co_return std::vector<PairingFrame>{};
  }
  // Stage 2 writes the case's output in place of Confirm after an honest Spake1 and Spake2.
  co_await put(s, c.out(&start));
  co_return co_await drain(s);
}

TEST_P(WireCeremony, ResponderEndsWithTheRightErrorWhenTheJoinerMisbehaves) {
  auto frame = [](PairingFrame f) {
    return [f](const spake::InitiatorStart*) -> Out { return f; };
  };
  auto raw = [](Bytes b) { return [b](const spake::InitiatorStart*) -> Out { return b; }; };
  const auto kcf = WireError::inner_error(spake::SpakeError::key_confirmation_failed());
  const Bytes unknown_tag = concat({u32(1), {8}});
  const Hello hello{"tandrove", step_of(kNow), std::nullopt};

  const ResponderCase cases[] = {
      {"Announce for Hello",
       0,
       frame(Announce{1}),
       WireError::protocol("expected Hello, got Announce"),
       {},
       std::nullopt},
      {"Abort for Hello",
       0,
       frame(Abort{6, 0}),
       WireError::protocol("expected Hello, got Abort"),
       {},
       std::nullopt},
      {"oversized first frame",
       0,
       raw(u32(65537)),
       WireError::protocol("frame length 65537 out of range"),
       {},
       std::nullopt},
      {"stream ends before Hello", 0, raw({}), WireError::io(""), {}, std::nullopt},
      {"Hello with a label of 65000 bytes",
       0,
       frame(Hello{"tandrove", step_of(kNow), Intro{std::string(65000, 'L'), "m"}}),
       WireError::protocol("intro label of 65000 bytes is over the 255-byte limit"),
       {},
       std::nullopt},
      {"Confirm for Spake1",
       1,
       frame(Confirm{}),
       WireError::protocol("expected Spake1, got Confirm"),
       {},
       0},
      {"Abort for Spake1", 1, frame(Abort{6, 0}), kcf, {}, 0},
      {"unknown tag for Spake1",
       1,
       raw(unknown_tag),
       WireError::protocol("unknown frame tag 8"),
       {},
       0},
      {"Spake1 of 32 bytes",
       1,
       [](const spake::InitiatorStart* s) -> Out {
         // One byte short leaves 32 bytes: the responder refuses with invalid length and sends
         // Abort 5.
         return PairingFrame(Spake1{Bytes(s->message.begin(), s->message.end() - 1)});
       },
       WireError::inner_error(spake::SpakeError::handshake("invalid length")),
       {Abort{5, 0}},
       1},
      {"Spake1 from side B",
       1,
       [](const spake::InitiatorStart* s) -> Out {
         Bytes msg = s ? Bytes(s->message.begin(), s->message.end()) : Bytes(1);
         // Flipping the side byte to B makes the responder refuse with bad side and send Abort 5.
         msg[0] = spake::SIDE_B;
         return PairingFrame(Spake1{msg});
       },
       WireError::inner_error(spake::SpakeError::handshake("bad side")),
       {Abort{5, 0}},
       1},
      {"Hello for Confirm",
       2,
       frame(hello),
       WireError::protocol("expected Confirm, got Hello"),
       {},
       1},
      {"Abort 6 for Confirm", 2, frame(Abort{6, 0}), kcf, {}, 1},
      {"wrong Confirm tag", 2, frame(Confirm{Tag{}}), kcf, {Done{false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    limiter = ratelimit::PairingLimiter{};
    Link link = connect();
    // Stage 1 sends the Spake1 message the script made itself; it needs a real start.
    auto [answered, script_read] = run_both(
        responder(link.responder), scripted_joiner(link.joiner, c, joiner_id.public_key(), code));
    ASSERT_FALSE(answered);
    if (c.error.kind == WireError::Kind::Io) {
      EXPECT_EQ(answered.error().kind, WireError::Kind::Io) << answered.error().debug();
    } else {
      EXPECT_EQ(answered.error(), c.error) << answered.error().debug();
    }
    EXPECT_EQ(script_read, c.responder_sends_after);
    const ratelimit::LimiterEntry* entry = limiter.entry("tandrove");
    if (c.failures) {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->failures, *c.failures);
      EXPECT_FALSE(entry->active_since);
    } else {
      EXPECT_EQ(entry, nullptr);
    }
  }
}

TEST_P(WireCeremony, StreamsThatCannotBeOpenedOrAcceptedAreIoErrors) {
  Link link = connect();
  // Closing the joiner's connection first makes both open_bi and the responder's accept_bi fail.
  link.joiner.close(0, {});
  auto joined = run(joiner(link.joiner, "tandrove", code, kNow));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, WireError::Kind::Io);
  EXPECT_TRUE(joined.error().text.starts_with("open_bi: ")) << joined.error().text;
  auto answered = run(responder(link.responder));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind, WireError::Kind::Io);
  EXPECT_TRUE(answered.error().text.starts_with("accept_bi: ")) << answered.error().text;
  // Neither side got as far as the limiter.
  EXPECT_TRUE(limiter.entries().empty());
}

// The joiner proves the code, but the subnet's roster no longer fits in one Seed frame: both sides
// end with the same clear error in place of Done, and the joiner stores nothing.
TEST_P(WireCeremony, RosterThatOutgrewAFrameIsToldInPlaceOfDone) {
  // 200 members with maximal labels and 64-character keys push the encoded Seed over
  // MAX_FRAME_LEN, as the assert below confirms.
  for (int i = 0; i < 200; ++i) {
    responder_roster.members.push_back(RosterEntry{std::string(64, 'a') + std::to_string(i),
                                                   "tandrove", std::string(MAX_LABEL_LEN, 'l'),
                                                   std::string(64, 'm'), std::nullopt, "1", 0});
  }
  roster::RosterStore view = responder_roster.for_subnet("tandrove");
  const std::size_t seed_len = encode_seed(seed, kEpoch, view.members, view.tombstones).size();
  ASSERT_GT(seed_len, MAX_FRAME_LEN);

  Link link = connect();
  auto [joined, answered] =
      run_both(joiner(link.joiner, "tandrove", code, kNow), responder(link.responder));
  ASSERT_FALSE(joined);
  ASSERT_FALSE(answered);
  EXPECT_EQ(joined.error(), WireError::roster_too_large(seed_len)) << joined.error().debug();
  EXPECT_EQ(answered.error(), WireError::roster_too_large(seed_len)) << answered.error().debug();
  EXPECT_TRUE(joiner_subnets.subnets.empty());
  EXPECT_TRUE(joiner_roster.members.empty());
  // The joiner proved the code: its ceremony is over without counting as a wrong guess, and the
  // next joiner is not held back.
  const ratelimit::LimiterEntry* entry = limiter.entry("tandrove");
  // The entry may or may not exist; if it does, it must show no failure, no active ceremony and no
  // wait beyond kNow.
  if (entry != nullptr) {
    EXPECT_EQ(entry->failures, 0u);
    EXPECT_FALSE(entry->active_since);
    EXPECT_LE(entry->next_allowed, kNow);
  }
}

// A joiner refuses to introduce itself with a text no seed holder would take, before it sends
// anything.
TEST_P(WireCeremony, JoinerRefusesAnIntroOverItsBounds) {
  // Each intro is one byte over one of its two bounds.
  const Intro cases[] = {
      {std::string(MAX_LABEL_LEN + 1, 'L'), "m-joiner"},
      {"joiner-box", std::string(MAX_MACHINE_ID_LEN + 1, 'm')},
  };
  for (const Intro& c : cases) {
    intro = c;
    Link link = connect();
    auto joined = run(joiner(link.joiner, "tandrove", code, kNow));
    ASSERT_FALSE(joined);
    // The joiner's error is exactly what check_intro reports for that intro.
    EXPECT_EQ(joined.error(), *check_intro(c)) << joined.error().debug();
    // No stream was opened: the seed holder's wait for a Hello runs into its limit.
    auto hello = run(receive_hello(link.responder, 200ms));
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error(), WireError::io("frame read timed out"));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, WireCeremony, ::testing::Values(Backend::Memory, Backend::Quic),
                         backend_name);

// ---- connection-level failures (in memory: a QUIC peer always has a valid id) ------------------

std::array<std::uint8_t, 32> invalid_key_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  // Tries first bytes 2 to 255 with the rest zero and returns the first that PublicKey::from_bytes
  // refuses.
  for (int y = 2; y < 256; ++y) {
    bytes[0] = static_cast<std::uint8_t>(y);
    if (!identity::PublicKey::from_bytes(bytes)) {
      return bytes;
    }
  }
  ADD_FAILURE() << "no invalid key found";
  return bytes;
}

TEST(WireConnection, AnInvalidRemoteIdFailsBeforeAnyFrameIsWritten) {
  runtime::Runtime rt{runtime::RuntimeConfig{.workers = 2}};
  const auto bad = invalid_key_bytes();
  const identity::Identity good = identity_of(0x11);
  auto [to_bad, from_good] =
      transport::memory_connection_pair(good.public_key().to_bytes(), bad, alpn_bytes());
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  auto joined = rt.block_on(run_initiator(to_bad, good.public_key(), "tandrove", "123456", subnets,
                                          roster, kNow, 0, std::nullopt));
  ASSERT_FALSE(joined);
  // The initiator refuses the peer's id before opening any stream.
  EXPECT_EQ(joined.error(), WireError::protocol("invalid remote id: invalid ed25519 public key"));
  // The peer sees the stream end with no byte on it.
  auto seen = rt.block_on([](transport::Connection& c) -> asio::awaitable<Result<PairingFrame>> {
    auto accepted = co_await c.accept_bi();
    if (!accepted) {
      co_return std::unexpected(WireError::protocol("no stream"));
    }
    co_return co_await read_frame(accepted->second);
  }(from_good));
  ASSERT_FALSE(seen);
  // The peer sees only an I/O error: no frame ever arrived.
  EXPECT_EQ(seen.error().kind, WireError::Kind::Io);

  // The responder refuses it the same way, before it reads anything or asks the limiter.
  auto [bad_side, good_side] =
      transport::memory_connection_pair(bad, good.public_key().to_bytes(), alpn_bytes());
  // The peer with the bad id opens a stream and writes a Hello anyway, so refusing must not depend
  // on missing input.
  auto hello = rt.spawn([](transport::Connection& c) -> asio::awaitable<void> {
    auto o = co_await c.open_bi();
    if (o) {
      (void)co_await write_frame(o->first, encode_hello("tandrove", 1, std::nullopt));
    }
  }(bad_side));
  ratelimit::PairingLimiter limiter;
  auto answered =
      rt.block_on(accept_responder(good_side, good.public_key(), subnets, roster, limiter, kNow));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), WireError::protocol("invalid remote id: invalid ed25519 public key"));
  // The refusal comes before the limiter is asked, so no entry is created.
  EXPECT_TRUE(limiter.entries().empty());
  (void)hello.join_blocking();
}

TEST(Wire, ExpectedCodeIsSixZeroPaddedDigits) {
  const SeedBytes seed = qel::testing::filled<TOTP_SEED_LEN>(0x5a);
  bool saw_short = false;
  // Checks the padding across 200 steps; saw_short confirms that at least one code needed leading
  // zeros.
  for (std::uint64_t step = 0; step < 200; ++step) {
    const std::uint32_t value = totp::totp_code(seed, step, 6);
    const std::string code = expected_code(seed, step);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(std::stoul(code), value);
    saw_short = saw_short || value < 100000;
  }
  EXPECT_TRUE(saw_short) << "no step below 100000 exercised the padding";
}

TEST(Wire, SeedRosterGoesUnderTheCallersSubnet) {
  roster::RosterStore store;
  store.merge(RosterEntry{"kept", "ours", "old", "m", std::nullopt, "1", 5});
  std::vector<RosterEntry> members = {
      RosterEntry{"kept", "theirs", "new", "m", std::nullopt, "2", 5},  // same lease: kept
      RosterEntry{"fresh", "theirs", "l", "m", std::nullopt, "3", 0},
      RosterEntry{"gone", "", "l", "m", std::nullopt, "3", 0},
  };
  std::vector<Tombstone> tombstones = {Tombstone{"gone", "theirs", "44"}};
  // Every incoming member and tombstone is filed under the caller's subnet name, whatever subnet
  // it named, even an empty one.
  apply_seed_roster(store, "ours", std::move(members), std::move(tombstones));

  ASSERT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.members[0].label, "old");
  EXPECT_EQ(store.members[1], (RosterEntry{"fresh", "ours", "l", "m", std::nullopt, "3", 0}));
  // The member with an empty subnet is stored under "ours" too.
  EXPECT_EQ(store.members[2].subnet, "ours");
  // Tombstones come after members, so a key can be both a member and tombstoned.
  ASSERT_EQ(store.tombstones.size(), 1u);
  EXPECT_EQ(store.tombstones[0], (Tombstone{"gone", "ours", "44"}));
}

}  // namespace
}  // namespace qel::wire
