// Hostile joiners against a real network host over loopback QUIC: an introduction that would
// break pairing for every later joiner, labels and subnet names made to forge notice lines, and a
// roster that has outgrown the pairing frame. After each attack an honest joiner must still pair,
// and the host must say what happened without recording a member it never sent the seed to.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/daemon/machineid.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/net/pairing/wire_io.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/stderr_file.hpp"
#include "qel/testing/text.hpp"
#include "temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {
namespace {

using namespace std::chrono_literals;
using qel::testing::count_of;
using qel::testing::eventually;
using qel::testing::hex_of;
using qel::testing::identity_of;

constexpr std::string_view kSubnet = "tandrove";
// The pairing clock is held, so that no ceremony crosses a step boundary.
constexpr std::uint64_t kFrozenNow = 1'700'000'010;
// A generous bound on one ceremony or one notice on a loaded machine; none is expected to come
// near it.
constexpr auto kLimit = 60s;

subnet::Seed test_seed() {
  subnet::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>(0x52 + 5 * i);
  }
  return s;
}

wire::WireError unexpected_kind(std::string_view expected, wire::PairingFrame got) {
  if (const auto* abort = got.get_if<wire::Abort>()) {
    return wire::abort_to_error(abort->reason, abort->value, kSubnet);
  }
  return wire::unexpected_frame(expected, std::move(got));
}

// The joiner's side of one ceremony, written out frame by frame so that its Hello can carry an
// introduction `wire::run_initiator` refuses to send. Gives the Seed frame it was sent.
asio::awaitable<wire::Result<wire::Seed>> scripted_join(transport::Connection connection,
                                                        identity::PublicKey own, std::string code,
                                                        wire::Intro intro) {
  auto opened = co_await connection.open_bi();
  if (!opened) {
    co_return std::unexpected(wire::WireError::io("open_bi: " + opened.error().display()));
  }
  auto& [send, recv] = *opened;
  const std::uint64_t step = totp::totp_step(kFrozenNow).first;
  if (auto w = co_await wire::write_frame(send, wire::encode_hello(kSubnet, step, intro)); !w) {
    co_return std::unexpected(w.error());
  }
  auto frame = co_await wire::read_frame(recv);
  if (!frame) {
    co_return std::unexpected(frame.error());
  }
  const auto* announce = frame->get_if<wire::Announce>();
  if (announce == nullptr) {
    co_return std::unexpected(unexpected_kind("Announce", std::move(*frame)));
  }
  auto host_key = wire::remote_public_key(connection);
  if (!host_key) {
    co_return std::unexpected(host_key.error());
  }
  auto start = spake::spake_start_initiator(
      transcript::PairingContext{std::string(kSubnet), announce->epoch, step, own, *host_key},
      code);
  if (auto w = co_await wire::write_frame(send, wire::encode_spake1(start.message)); !w) {
    co_return std::unexpected(w.error());
  }
  frame = co_await wire::read_frame(recv);
  if (!frame) {
    co_return std::unexpected(frame.error());
  }
  const auto* spake2 = frame->get_if<wire::Spake2>();
  if (spake2 == nullptr) {
    co_return std::unexpected(unexpected_kind("Spake2", std::move(*frame)));
  }
  auto finished = spake::spake_finish_initiator(std::move(start.state), spake2->msg, spake2->tag);
  if (!finished) {
    co_return std::unexpected(wire::WireError::inner_error(finished.error()));
  }
  if (auto w = co_await wire::write_frame(send, wire::encode_confirm(finished->tag)); !w) {
    co_return std::unexpected(w.error());
  }
  (void)send.finish();
  frame = co_await wire::read_frame(recv);
  if (!frame) {
    co_return std::unexpected(frame.error());
  }
  const auto* done = frame->get_if<wire::Done>();
  if (done == nullptr || !done->ok) {
    co_return std::unexpected(unexpected_kind("Done", std::move(*frame)));
  }
  frame = co_await wire::read_frame(recv);
  if (!frame) {
    co_return std::unexpected(frame.error());
  }
  auto* seed = frame->get_if<wire::Seed>();
  if (seed == nullptr) {
    co_return std::unexpected(unexpected_kind("Seed", std::move(*frame)));
  }
  co_return std::move(*seed);
}

class PairhostHostile : public qel::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ntp::set_clock_source(
        ntp::ClockSource{.unix_secs = [] { return kFrozenNow; }, .monotonic = {}, .sntp = {}});
    ntp::reset_offset_cache();
    stderr_.emplace(root_ / "stderr.txt");
    subnet::SubnetStore subnets;
    ASSERT_TRUE(subnets.create(kSubnet, test_seed(), 1));
    ASSERT_TRUE(subnets.save());
    code_ = totp::totp_code_at(test_seed(), kFrozenNow);
    joiners_rt_.emplace(runtime::RuntimeConfig{.workers = 2, .thread_name = "qel-test-join"});
  }

  void TearDown() override {
    for (auto& ep : joiner_endpoints_) {
      joiners_rt_->block_on(endpoint::close_endpoint(ep));
    }
    joiner_endpoints_.clear();
    if (joiners_rt_) {
      joiners_rt_->shutdown();
    }
    host_.reset();
    if (stderr_) {
      stderr_->restore(/*pass_on=*/HasFailure());
    }
    ntp::set_clock_source({});
    ntp::reset_offset_cache();
    TempHome::TearDown();
  }

  // The network host on loopback, on whatever the home holds by now.
  void start_host() {
    nethost::NetHostConfig config{identity_of(0x01), endpoint::RelayChoice::disabled(), nullptr,
                                  endpoint::EndpointBindMode::loopback(), true};
    // A joiner whose Hello is refused is given this long to go before the host drops it.
    config.pairing_timings.close_wait = 2s;
    // With the clock held, the meeting-point host would otherwise wake at the next boundary all
    // the same and serve the one step again.
    config.meet_hooks.sleep = [](runtime::Duration) -> asio::awaitable<void> {
      co_await runtime::sleep(std::chrono::hours(24));
    };
    auto started = nethost::NetHost::start(std::move(config));
    ASSERT_TRUE(started) << started.error().debug();
    host_.emplace(std::move(*started));
    host_addr_ = qel::testing::first_address(host_->endpoint_addr());
  }

  // A pairing endpoint of `id` on the joiners' runtime, closed when the test ends.
  transport::Endpoint bind_joiner(const identity::Identity& id) {
    auto bound =
        qel::testing::bind_loopback(*joiners_rt_, id, {endpoint::alpn(endpoint::PAIR_ALPN)});
    if (!bound) {
      ADD_FAILURE() << bound.error().debug();
      return {};
    }
    joiner_endpoints_.push_back(*bound);
    return *bound;
  }

  // A pairing connection to the host from a fresh endpoint of `id`.
  transport::Connection dial(const identity::Identity& id) {
    transport::Endpoint ep = bind_joiner(id);
    if (!ep) {
      return {};
    }
    auto met = joiners_rt_->block_on(joiner_meet(ep, std::string(kSubnet), host_addr_));
    if (!met) {
      ADD_FAILURE() << met.error().debug();
      return {};
    }
    return *met;
  }

  // An honest joiner's ceremony, with its stores in memory (the host's files are the only ones
  // in this home); the connection is released when it returns, which ends the host's wait.
  struct Joined {
    wire::Result<void> result;
    roster::RosterStore roster;
  };
  Joined honest_join(const identity::Identity& id, std::optional<wire::Intro> intro,
                     std::string subnet = std::string(kSubnet)) {
    transport::Connection connection = dial(id);
    subnet::SubnetStore subnets;
    Joined out{wire::Result<void>{}, {}};
    auto ran = joiners_rt_->block_on(runtime::with_timeout(
        kLimit, wire::run_initiator(connection, id.public_key(), subnet, code_, subnets, out.roster,
                                    kFrozenNow, 0, std::move(intro))));
    out.result = ran ? *ran : std::unexpected(wire::WireError::io("no outcome within the limit"));
    return out;
  }

  std::string notices() const { return stderr_->text(); }
  bool notice_within_limit(const std::string& text, std::size_t times = 1) const {
    return eventually([&] { return count_of(notices(), text) >= times; }, kLimit);
  }
  std::string paired(const identity::Identity& id, std::string_view shown_subnet = kSubnet) const {
    return "PAIRED: joiner " + hex_of(id) + " recorded in subnet '" + std::string(shown_subnet) +
           "'\n";
  }

  static bool in_roster(const identity::Identity& id) {
    for (const auto& member : roster::RosterStore::load().members) {
      if (member.pubkey_hex == hex_of(id)) {
        return true;
      }
    }
    return false;
  }

  std::optional<nethost::NetHost> host_;
  transport::EndpointAddr host_addr_;
  std::string code_;
  std::optional<runtime::Runtime> joiners_rt_;
  std::vector<transport::Endpoint> joiner_endpoints_;
  std::optional<qel::testing::StderrToFile> stderr_;
};

// A joiner that knows the code introduces itself with a text no machine name needs. Recorded,
// a 65,000-byte label would ride along in every later Seed frame and push it over the frame
// limit, so that no joiner could pair again.
TEST_F(PairhostHostile, OverlongIntroIsRefusedAndLaterJoinersStillPair) {
  struct Case {
    const char* what;
    wire::Intro intro;
    std::string refusal;
  };
  const std::string machine_id(64, 'e');
  const Case cases[] = {
      {"label of 65,000 bytes",
       {std::string(65000, 'x'), machine_id},
       "intro label of 65000 bytes is over the 255-byte limit"},
      {"label of 256 bytes",
       {std::string(256, 'x'), machine_id},
       "intro label of 256 bytes is over the 255-byte limit"},
      {"machine id of 256 bytes",
       {"desk", std::string(256, 'e')},
       "intro machine id of 256 bytes is over the 255-byte limit"},
  };
  ASSERT_NO_FATAL_FAILURE(start_host());
  std::uint8_t n = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const identity::Identity attacker = identity_of(n++);
    const identity::Identity honest = identity_of(n++);

    auto attacked = joiners_rt_->block_on(runtime::with_timeout(
        kLimit, scripted_join(dial(attacker), attacker.public_key(), code_, c.intro)));
    ASSERT_TRUE(attacked) << "the attack did not end";
    EXPECT_FALSE(*attacked) << "the host sent the seed";
    const std::string refused = "PAIRING_ATTEMPT_FAIL: pairing wire protocol error: " + c.refusal;
    EXPECT_TRUE(notice_within_limit(refused + "\n")) << notices();

    Joined later = honest_join(honest, wire::Intro{"laptop", machine_id});
    ASSERT_TRUE(later.result) << later.result.error().debug();
    EXPECT_TRUE(notice_within_limit(paired(honest))) << notices();
    EXPECT_EQ(count_of(notices(), paired(attacker)), 0u) << notices();
    EXPECT_FALSE(in_roster(attacker));
    EXPECT_TRUE(in_roster(honest));
  }
}

// The registry already lists the joiner's machine under an older key, so the host tells the
// operator of the re-key, label and all. A label cannot pass for a line of the host's own, nor
// for another label, nor reorder or restyle the terminal's line.
TEST_F(PairhostHostile, LabelsMadeToForgeNoticeLinesAreShownEscaped) {
  struct Case {
    const char* what;
    std::string label;
    std::string shown;
  };
  const Case cases[] = {
      {"a backslash and an n", "x\\nPAIRED: joiner fake recorded in subnet 'tandrove'",
       "x\\\\nPAIRED: joiner fake recorded in subnet 'tandrove'"},
      {"a newline", "x\nPAIRED: joiner fake recorded in subnet 'tandrove'",
       "x\\nPAIRED: joiner fake recorded in subnet 'tandrove'"},
      {"a C1 control sequence introducer and a right-to-left override",
       "desk\xc2\x9b"
       "2J\xe2\x80\xae"
       "kbd",
       "desk\\u{9b}2J\\u{202e}kbd"},
      {"a first-strong isolate",
       "a\xe2\x81\xa8"
       "b",
       "a\\u{2068}b"},
  };
  ASSERT_NO_FATAL_FAILURE(start_host());
  const std::string machine_id = machineid::machine_id().value_or("");
  ASSERT_FALSE(machine_id.empty());
  const std::string old_key(64, 'a');
  std::uint8_t n = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(perch::identity_dir() / "registry" / "tandrove.json",
               R"({"by_id":{"id1":[{"node":")" + old_key +
                   R"(","status":"Active","epoch":1,"node_label":)" + jsonio::Json(c.label).dump() +
                   R"(,"machine_id":")" + machine_id + R"("}]}})");
    const identity::Identity joiner = identity_of(n++);
    Joined joined = honest_join(joiner, wire::Intro{c.label, machine_id});
    ASSERT_TRUE(joined.result) << joined.result.error().debug();
    ASSERT_TRUE(notice_within_limit(paired(joiner))) << notices();
    const std::string rekeyed = "MACHINE_REKEYED:tandrove\n machine '" + c.shown + "' (id " +
                                machine_id.substr(0, 8) + "\u2026): last seen as aaaaaaaa\u2026";
    EXPECT_EQ(count_of(notices(), rekeyed), 1u) << notices();
  }
  // Nothing but the host's own lines: each begins with a tag of its own or continues the re-key
  // notice.
  const std::string all = notices();
  std::string_view rest = all;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const bool ours = line.starts_with("PAIR_MEET_UP:") || line.starts_with("PAIRED: joiner ") ||
                      line.starts_with("MACHINE_REKEYED:") || line.starts_with(" machine '");
    EXPECT_TRUE(ours) << std::string(line);
    EXPECT_FALSE(line.starts_with("PAIRED: joiner fake")) << std::string(line);
  }
}

// A subnet name is subnet.json's word, shown in the host's notices as an escaped text too.
TEST_F(PairhostHostile, LocalSubnetNameIsShownEscaped) {
  const std::string name = "tan\\drove\xe2\x80\xae\xc2\x85";
  const std::string shown = "tan\\\\drove\\u{202e}\\u{85}";
  auto subnets = subnet::SubnetStore::load();
  ASSERT_TRUE(subnets.create(name, test_seed(), 1));
  ASSERT_TRUE(subnets.save());
  ASSERT_NO_FATAL_FAILURE(start_host());
  EXPECT_TRUE(notice_within_limit("PAIR_MEET_UP:" + shown + " step=")) << notices();

  const identity::Identity joiner = identity_of(0x60);
  Joined joined = honest_join(joiner, std::nullopt, name);
  ASSERT_TRUE(joined.result) << joined.result.error().debug();
  EXPECT_TRUE(notice_within_limit(paired(joiner, shown))) << notices();
}

// A subnet whose roster no longer fits in one Seed frame: the joiner proves the code and is told
// the reason in place of Done, the host says so, and nobody is recorded for a seed never sent.
TEST_F(PairhostHostile, RosterThatOutgrewAFrameIsToldToBothSidesAndRecordsNobody) {
  roster::RosterStore big;
  for (int i = 0; i < 200; ++i) {
    const std::string key = std::string(60, 'b') + std::to_string(1000 + i);
    big.upsert(kSubnet, key, std::string(roster::MAX_LABEL_LEN, 'l'), std::string(64, 'm'),
               std::nullopt, "1", 0);
  }
  ASSERT_TRUE(big.save());
  ASSERT_NO_FATAL_FAILURE(start_host());
  const std::string before = read_text(perch::roster_path());

  const transport::Endpoint joiner = bind_joiner(identity_of(0x70));
  ASSERT_TRUE(joiner);
  auto joined = joiners_rt_->block_on(
      runtime::with_timeout(kLimit, pair_join(joiner, std::string(kSubnet), code_, host_addr_)));
  ASSERT_TRUE(joined) << "the joiner did not finish";
  ASSERT_FALSE(*joined);
  const PairError& error = joined->error();
  EXPECT_EQ(error.kind, PairError::Kind::Other) << error.debug();
  EXPECT_TRUE(error.text.starts_with("pairing roster too large: a Seed frame of "))
      << error.debug();
  EXPECT_TRUE(error.text.ends_with(" bytes does not fit in one frame (at most 65536)"))
      << error.debug();

  EXPECT_TRUE(notice_within_limit("PAIRING_ATTEMPT_FAIL: " + error.text + "\n")) << notices();
  EXPECT_EQ(count_of(notices(), "PAIRED:"), 0u) << notices();
  EXPECT_EQ(read_text(perch::roster_path()), before);
}

// "Busy" is the seed holder's close code and reason, however the failure's text reads: a
// meeting point or a seed holder that closes with words of its own is no busy seed holder.
TEST_F(PairhostHostile, BusyIsTheSeedHoldersCloseNotATextThatReadsSo) {
  const std::string busy_text = "closed by peer: 1 (pairing busy)";
  auto closed = [](std::uint64_t code, std::string reason) {
    return transport::PeerClose{code, std::vector<std::uint8_t>(reason.begin(), reason.end())};
  };
  struct Case {
    const char* what;
    meet::MeetError failure;
    bool busy;
  };
  const Case cases[] = {
      {"the seed holder's busy close",
       meet::MeetError::from_endpoint(
           endpoint::EndpointError::connect(busy_text, closed(1, "pairing busy"))),
       true},
      {"a busy close's text without the close",
       meet::MeetError::from_endpoint(endpoint::EndpointError::connect(busy_text)), false},
      {"another code whose reason ends in the busy text",
       meet::MeetError::from_endpoint(endpoint::EndpointError::connect(
           "closed by peer: 2 (x) " + busy_text + ")", closed(2, "x) " + busy_text))),
       false},
      {"the busy code with another reason",
       meet::MeetError::from_endpoint(
           endpoint::EndpointError::connect(busy_text, closed(1, "pairing busy!"))),
       false},
      {"a meeting-point failure that reads so",
       meet::MeetError::protocol("read reply: " + busy_text), false},
  };
  const transport::Endpoint joiner = bind_joiner(identity_of(0x75));
  ASSERT_TRUE(joiner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JoinTimings timings{.probe_pause = 0ms, .meet_give_up = 0ms};
    timings.probe = [failure = c.failure](transport::Endpoint, std::string, std::uint64_t)
        -> asio::awaitable<std::expected<transport::Connection, meet::MeetError>> {
      co_return std::unexpected(failure);
    };
    auto met = joiners_rt_->block_on(
        joiner_meet(joiner, std::string(kSubnet), std::nullopt, std::move(timings)));
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error(), c.busy ? PairError::rate_limited(std::nullopt)
                                  : PairError::no_seed_holder(c.failure.display()));
  }
}

}  // namespace
}  // namespace qel::pairhost
