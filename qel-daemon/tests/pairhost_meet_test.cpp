/*
 * Tests for the host side of pairing meeting points. They cover the step-sleep arithmetic, the
 * bind mode a meeting point gets, one serving loop for a subnet and step, and the supervisor that
 * starts such loops for attached subnets on each step. The fixture binds a host endpoint and a
 * prober on loopback through an in-process lookup table. Hooks replace the clock, the step sleep
 * and the notice output, so a test moves step boundaries by hand and reads the notice lines the
 * operator would see. Probes resolve a meeting point from its subnet name and step alone.
 */
#include "qel/daemon/pairhost_meet.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../qel-net/tests/meet_test_support.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/rendezvous.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/stderr_file.hpp"
#include "temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {
namespace {

using namespace std::chrono_literals;
using meettest::LookupTable;
using meettest::meeting_point_id;
using qel::testing::eventually;
using transport::Endpoint;
using transport::EndpointAddr;
using transport::EndpointId;

// Used as a step index: `kStep * 30 + 10` is a clock reading 10 s into step kStep, and notices
// print it as step=56789012.
constexpr std::uint64_t kStep = 56789012;

TEST(MeetHost, StepSleepEndsAtTheNextBoundary) {
  struct Case {
    std::uint64_t now;
    std::int64_t secs;
  };
  // Each case pairs a clock reading with the expected seconds until the next multiple of 30: 31
  // gives 30 - 1 = 29, and 30 gives a full 30 rather than 0. The largest uint64 value is 15 more
  // than a multiple of 30, so it expects 15.
  const Case cases[] = {
      {0, 30},
      {29, 1},
      {30, 30},
      {31, 29},
      {kStep * 30 + 10, 20},
      // A clock held at the largest value must not wrap into a long or zero sleep.
      {std::numeric_limits<std::uint64_t>::max(), 30 - 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meet_step_sleep(c.now).count(), c.secs) << c.now;
  }
}

TEST(MeetHost, RendezvousEndpointsNeverTakeTheHostsFixedPort) {
  using Mode = endpoint::EndpointBindMode;
  struct Case {
    Mode host;
    Mode rendezvous;
  };
  // A fixed-port host is expected to give its meeting points the default addresses, while any
  // other mode passes through unchanged.
  const Case cases[] = {
      {Mode::fixed_port(4433), Mode::default_addrs()},
      {Mode::default_addrs(), Mode::default_addrs()},
      {Mode::loopback(), Mode::loopback()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meet_bind_mode(c.host), c.rendezvous);
  }
}

// Notice lines as the operator would read them on standard error.
class Notices {
 public:
  // Called from the notice hook on runtime worker threads while the test thread reads, hence the
  // lock.
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so `has` and `count_prefix` scan a snapshot without holding the lock while the
  // loops keep adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines()) {
      // `rfind(prefix, 0) == 0` is a starts-with test: the search may only match at position 0.
      n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The supervisor's clock and its step sleep, driven by the test: each sleep is recorded and
// waits until the test lets it end.
struct FakeTime {
  // Read by the `now` hook; tests set it before a supervisor starts or before `wake_at` releases a
  // sleep.
  std::atomic<std::uint64_t> now{0};
  std::mutex mutex;
  // Durations of every step sleep requested, in request order; `asked_for(i)` reads the i-th and
  // throws if it was never requested.
  std::vector<runtime::Duration> sleeps;
  // How many sleeps the test has let end; a sleep ends once this reaches its 1-based position in
  // `sleeps`.
  std::atomic<std::size_t> released{0};

  std::size_t asked() {
    std::lock_guard lock(mutex);
    return sleeps.size();
  }
  runtime::Duration asked_for(std::size_t i) {
    std::lock_guard lock(mutex);
    return sleeps.at(i);
  }
};

// Records the duration and takes its 1-based position as a ticket, then polls every 2 ms until
// enough sleeps are released. For example, the third sleep ends only when `released` reaches 3, so
// each `wake_at` ends exactly one pending sleep.
asio::awaitable<void> fake_sleep(std::shared_ptr<FakeTime> time, runtime::Duration d) {
  std::size_t mine = 0;
  {
    std::lock_guard lock(time->mutex);
    time->sleeps.push_back(d);
    mine = time->sleeps.size();
  }
  while (time->released.load() < mine) {
    co_await runtime::sleep(2ms);
  }
}

// A temporary home, a runtime of two workers like the network host's, the in-process lookup
// table for rendezvous endpoints and probers, a host endpoint accepting pairing connections, and
// a prober.
class MeetHostTest : public qel::testing::TempHome {
 protected:
  // The lookup table is installed before either endpoint is bound, so every endpoint bound here
  // publishes into and resolves from that table. The accept loop counts host connections into
  // `host_accepted_`.
  void SetUp() override {
    TempHome::SetUp();
    meettest::use_lookup_table(table_);
    host_ = keep(rt_.block_on(meettest::bind_loopback(endpoint::PAIR_ALPN, true)));
    rt_.spawn(meettest::accept_all(host_, host_accepted_));
    prober_ = keep(rt_.block_on(meettest::bind_loopback(endpoint::PAIR_ALPN, false)));
  }
  // Endpoints are closed while the runtime still runs to drive the close, and the lookup factory
  // is reset afterwards so that a later test does not resolve through this table.
  void TearDown() override {
    for (auto& ep : bound_) {
      rt_.block_on(endpoint::close_endpoint(ep));
    }
    bound_.clear();
    rt_.shutdown();
    endpoint::reset_local_lookup_factory();
    TempHome::TearDown();
  }

  Endpoint keep(Endpoint ep) {
    bound_.push_back(ep);
    return ep;
  }

  // Bumps the first seed byte for each name, so the first three subnets get seeds starting 1, 2
  // and 3 and never share a seed; creation counts as a test failure if any name is refused.
  static void add_subnets(std::initializer_list<const char*> names) {
    auto store = subnet::SubnetStore::load();
    subnet::Seed seed{};
    for (const char* n : names) {
      seed[0] = static_cast<std::uint8_t>(seed[0] + 1);
      ASSERT_TRUE(store.create(n, seed, 1));
    }
    ASSERT_TRUE(store.save());
  }
  // `json_names` is raw JSON array text, for example `["glenmoor"]`, spliced into the attachment
  // file's "detached" field.
  static void detach(const std::string& json_names) {
    write_text(attachment::attachment_path(), R"({"detached": )" + json_names + "}");
  }

  // The lambdas capture shared pointers by value, so the clock, sleep record and notices stay
  // alive for as long as any spawned loop holds its hooks. The 10 ms error pause keeps the tests
  // that provoke serve errors quick.
  MeetHostHooks hooks() {
    MeetHostHooks h;
    h.now = [t = time_] { return t->now.load(); };
    h.sleep = [t = time_](runtime::Duration d) { return fake_sleep(t, d); };
    h.serve_error_pause = 10ms;
    h.notice = [n = notices_](std::string_view line) { n->add(line); };
    return h;
  }

  // Returns the join handle so that a test can abort the supervisor, and with it the loops it
  // started.
  runtime::JoinHandle<void> supervise() {
    return rt_.spawn(meet_host_supervisor(rt_.handle(), host_, endpoint::RelayChoice::disabled(),
                                          false, endpoint::EndpointBindMode::loopback(), hooks()));
  }

  // The meeting point of "tandrove" at kStep, answering with the host's address.
  void serve_loop() {
    // Spawned without keeping its handle, so the loop runs until TearDown shuts the runtime down.
    rt_.spawn(meet_serve_loop(endpoint::RelayChoice::disabled(), "tandrove", kStep,
                              endpoint::endpoint_addr(host_),
                              endpoint::EndpointBindMode::loopback(), false, hooks()));
  }

  // Waits until the supervisor has entered its `n`th step sleep.
  bool in_sleep(std::size_t n) {
    // Counts sleeps requested, not released: the n-th request means the supervisor has finished n
    // passes and is now waiting.
    return eventually([&] { return time_->asked() == n; });
  }
  // Ends the current step sleep with the clock moved to `now`.
  void wake_at(std::uint64_t now) {
    // The clock is moved before the release, so the woken supervisor's next pass reads the new
    // time.
    time_->now = now;
    ++time_->released;
  }

  std::expected<EndpointAddr, meet::MeetError> probe(std::string_view name, std::uint64_t step) {
    // Dials the meeting point's id, which the lookup table resolves, and returns the address the
    // meeting point answered with.
    return rt_.block_on(meet::probe_task(prober_, meeting_point_id(name, step)));
  }
  bool served(std::string_view name, std::uint64_t step) {
    return table_->published(meeting_point_id(name, step));
  }
  // A probe longer than the meeting point reads. The prober keeps its connection, which the
  // caller holds until the meeting point has told the failure: a prober that lets go first is
  // one that left, not a failed probe.
  std::optional<transport::Connection> overlong_probe(std::string_view name, std::uint64_t step) {
    // Sends MAX_PROBE_LEN + 1 zero bytes, then waits on up to 16 bytes of reply until the meeting
    // point ends its side. The connection is returned rather than dropped, so that the failure is
    // recorded as a failed probe.
    return rt_.block_on([](Endpoint ep,
                           EndpointId id) -> asio::awaitable<std::optional<transport::Connection>> {
      auto conn = co_await endpoint::connect_endpoint(ep, EndpointAddr(id),
                                                      endpoint::alpn(endpoint::PAIR_MEET_ALPN));
      if (!conn) {
        co_return std::nullopt;
      }
      auto stream = co_await conn->open_bi();
      if (stream) {
        (void)co_await stream->first.write_all(std::vector<std::uint8_t>(meet::MAX_PROBE_LEN + 1));
        (void)co_await stream->second.read_to_end(16);
      }
      co_return *conn;
    }(prober_, meeting_point_id(name, step)));
  }

  // Shared pointers, because hooks and spawned coroutines hold these past any single call.
  std::shared_ptr<LookupTable> table_ = std::make_shared<LookupTable>();
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  std::shared_ptr<std::atomic<int>> host_accepted_ = std::make_shared<std::atomic<int>>(0);
  // Two workers, so that serving loops, accept loops and the test's `block_on` calls run alongside
  // each other.
  runtime::Runtime rt_{runtime::RuntimeConfig{.workers = 2, .thread_name = "qel-broker-net"}};
  Endpoint host_;
  Endpoint prober_;
  // Every endpoint from `keep`, closed in TearDown.
  std::vector<Endpoint> bound_;
};

// The UP notice must begin with the name, step, meeting point id and an address whose id is hex
// and whose first address is IPv4 loopback. It must also list IPv6 loopback and end with "} }\n".
TEST_F(MeetHostTest, LoopAnswersWithTheHostAddressAndTellsTheOperator) {
  serve_loop();
  ASSERT_TRUE(eventually([&] { return notices_->count_prefix("PAIR_MEET_UP:") == 1; }));
  const std::string id_hex = identity::to_hex(meeting_point_id("tandrove", kStep));
  const std::string up = notices_->lines().at(0);
  const std::string head = "PAIR_MEET_UP:tandrove step=56789012 id=" + id_hex +
                           " addr=EndpointAddr { id: " + id_hex + ", addrs: {Ip(127.0.0.1:";
  EXPECT_EQ(up.substr(0, head.size()), head) << up;
  EXPECT_NE(up.find(", Ip([::1]:"), std::string::npos) << up;
  EXPECT_EQ(up.substr(up.size() - 4), "} }\n") << up;

  auto reply = probe("tandrove", kStep);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, endpoint::endpoint_addr(host_));
  // The reply carries the host's own id, not the meeting point's id.
  EXPECT_NE(reply->id, meeting_point_id("tandrove", kStep));
  EXPECT_TRUE(
      eventually([&] { return notices_->has("PAIR_MEET_ANSWERED:tandrove step=56789012\n"); }));
  // The loop goes on to the next probe.
  EXPECT_TRUE(probe("tandrove", kStep));
  EXPECT_TRUE(eventually(
      [&] { return notices_->count_prefix("PAIR_MEET_ANSWERED:tandrove step=56789012") == 2; }));
}

// A probe the meeting point cannot read is recorded as one SERVE_ERR line, and the same loop then
// answers the next probe.
TEST_F(MeetHostTest, LoopToldOfAFailedProbeServesTheNextOne) {
  serve_loop();
  ASSERT_TRUE(eventually([&] { return served("tandrove", kStep); }));
  auto kept = overlong_probe("tandrove", kStep);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(eventually([&] {
    return notices_->count_prefix(
               "PAIR_MEET_SERVE_ERR:tandrove: rendezvous meet protocol error: read probe: ") == 1;
  })) << (notices_->lines().empty() ? "" : notices_->lines().back());
  EXPECT_TRUE(probe("tandrove", kStep));
  EXPECT_TRUE(
      eventually([&] { return notices_->has("PAIR_MEET_ANSWERED:tandrove step=56789012\n"); }));
}

// The close reason holds a newline followed by text shaped like an ANSWERED notice; the reason
// must not surface as a line of its own.
TEST_F(MeetHostTest, AProbersCloseReasonIsToldEscaped) {
  serve_loop();
  ASSERT_TRUE(eventually([&] { return served("tandrove", kStep); }));
  // The prober leaves mid-probe with a reason that tries to print a line of its own.
  rt_.block_on([](Endpoint ep, EndpointId id) -> asio::awaitable<void> {
    auto conn = co_await endpoint::connect_endpoint(ep, EndpointAddr(id),
                                                    endpoint::alpn(endpoint::PAIR_MEET_ALPN));
    if (!conn) {
      co_return;
    }
    auto stream = co_await conn->open_bi();
    if (!stream) {
      co_return;
    }
    const std::vector<std::uint8_t> probe_byte{meet::PROBE_BYTE};
    (void)co_await stream->first.write_all(probe_byte);
    const std::string reason = "x\nPAIR_MEET_ANSWERED:tandrove step=1";
    conn->close(7, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    (void)co_await conn->closed();
  }(prober_, meeting_point_id("tandrove", kStep)));
  ASSERT_TRUE(eventually([&] { return notices_->count_prefix("PAIR_MEET_SERVE_ERR:") == 1; }));
  for (const std::string& line : notices_->lines()) {
    // Every notice line, the SERVE_ERR line included, ends in its single newline and contains no
    // other.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.rfind("PAIR_MEET_ANSWERED:tandrove step=1", 0), 0u) << line;
  }
  EXPECT_EQ(notices_->count_prefix("PAIR_MEET_ANSWERED:"), 0);
}

// The attacks a meeting point meets, against the host's own serving loop: probers that connect
// and hold their connection silent, and a joiner whose window reaches both steps the host serves.
TEST_F(MeetHostTest, LoopServesHonestProbersPastHoldersAndTellsNoSiblingAsAnError) {
  // Cases run in order against the same two loops, so `answered` accumulates across cases and the
  // ANSWERED count is checked as a lower bound.
  struct Case {
    const char* what;
    int holders;  // silent probers holding a connection each
    int windows;  // joiners probing the window around kStep, both of whose steps are served
  };
  const Case cases[] = {
      {"joiners whose sibling probes lose", 0, 5},
      {"twenty holding probers", 20, 0},
  };
  // A second loop for the step before kStep, so that a window probe around kStep finds both steps
  // served and one of its two probes loses.
  rt_.spawn(meet_serve_loop(endpoint::RelayChoice::disabled(), "tandrove", kStep - 1,
                            endpoint::endpoint_addr(host_), endpoint::EndpointBindMode::loopback(),
                            false, hooks()));
  serve_loop();
  ASSERT_TRUE(
      eventually([&] { return served("tandrove", kStep) && served("tandrove", kStep - 1); }));
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<transport::Connection> held;
    for (int i = 0; i < c.holders; ++i) {
      Endpoint holder =
          keep(rt_.block_on(meettest::bind_loopback(endpoint::PAIR_MEET_ALPN, false)));
      auto conn = rt_.block_on(
          endpoint::connect_endpoint(holder, EndpointAddr(meeting_point_id("tandrove", kStep)),
                                     endpoint::alpn(endpoint::PAIR_MEET_ALPN)));
      ASSERT_TRUE(conn) << conn.error().display();
      held.push_back(*conn);
    }
    if (c.holders > 0) {
      int found = 0;
      // With 20 silent connections held, at least 5 of 6 probes must still be answered.
      for (int i = 0; i < 6; ++i) {
        found += probe("tandrove", kStep) ? 1 : 0;
      }
      EXPECT_GE(found, 5);
      answered += found;
    }
    std::vector<transport::Connection> pairing;
    for (int i = 0; i < c.windows; ++i) {
      // Each window probe is expected to succeed while its losing sibling probe raises no
      // SERVE_ERR, which the else branch below checks.
      auto conn = rt_.block_on(meet::meet_probe_window(prober_, "tandrove", kStep));
      ASSERT_TRUE(conn) << conn.error().display();
      pairing.push_back(*conn);
      ++answered;
    }
    EXPECT_TRUE(eventually(
        [&] { return notices_->count_prefix("PAIR_MEET_ANSWERED:tandrove step=") >= answered; }));
    if (c.holders > 0) {
      // The holders are let go at the silence limit, as failed probes.
      EXPECT_TRUE(
          eventually([&] { return notices_->count_prefix("PAIR_MEET_SERVE_ERR:") >= c.holders; }));
    } else {
      EXPECT_EQ(notices_->count_prefix("PAIR_MEET_SERVE_ERR:"), 0) << notices_->lines().back();
    }
  }
}

// A subnet name is subnet.json's word: written into the meeting point's notices, it cannot forge a
// line of its own nor look like another name.
TEST_F(MeetHostTest, ALocalSubnetNameIsToldEscaped) {
  // The name holds a literal backslash followed by n, a real newline, a fake ANSWERED line and a
  // non-printing character. `shown` is how the notices must render it: backslash doubled, newline
  // as \n and the character as an escape.
  const std::string name = "tan\\ndrove\nPAIR_MEET_ANSWERED:tandrove step=1\xe2\x80\xae";
  const std::string shown = "tan\\\\ndrove\\nPAIR_MEET_ANSWERED:tandrove step=1\\u{202e}";
  rt_.spawn(meet_serve_loop(endpoint::RelayChoice::disabled(), name, kStep,
                            endpoint::endpoint_addr(host_), endpoint::EndpointBindMode::loopback(),
                            false, hooks()));
  ASSERT_TRUE(eventually([&] { return served(name, kStep); }));
  ASSERT_TRUE(probe(name, kStep));
  // The answer is told once it has been sent, and the prober may have read it by then.
  ASSERT_TRUE(eventually([&] { return notices_->count_prefix("PAIR_MEET_ANSWERED:") == 1; }));
  auto kept = overlong_probe(name, kStep);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(eventually([&] { return notices_->count_prefix("PAIR_MEET_SERVE_ERR:") == 1; }));
  const std::vector<std::string> lines = notices_->lines();
  // Exactly three lines are expected, UP, ANSWERED and SERVE_ERR, each starting with the escaped
  // name.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("PAIR_MEET_UP:" + shown + " step=56789012 id=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "PAIR_MEET_ANSWERED:" + shown + " step=56789012\n");
  EXPECT_EQ(lines[2].rfind("PAIR_MEET_SERVE_ERR:" + shown + ": ", 0), 0u) << lines[2];
  for (const std::string& line : lines) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

TEST_F(MeetHostTest, LoopEndsWhenItsEndpointCannotBeBound) {
  // Every endpoint bound after this fails its lookup, so the loop's own bind fails; the loop must
  // then return, letting `join_blocking` finish, after one BIND_FAIL notice.
  endpoint::set_local_lookup_factory(
      [](asio::any_io_executor)
          -> std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error> {
        return std::unexpected(transport::Error{transport::Error::Kind::Bind, "no multicast"});
      });
  auto loop = rt_.spawn(meet_serve_loop(endpoint::RelayChoice::disabled(), "tandrove", kStep,
                                        endpoint::endpoint_addr(host_),
                                        endpoint::EndpointBindMode::loopback(), false, hooks()));
  EXPECT_TRUE(loop.join_blocking());
  EXPECT_EQ(notices_->lines(),
            std::vector<std::string>{
                "PAIR_MEET_BIND_FAIL:tandrove: endpoint bind failed: no multicast\n"});
}

// The clock starts 10 s into kStep, so the first sleep is 20 s, and detached glenmoor is not
// served. After `detach("[]")` and a wake at the start of kStep + 1, the next sleep is a full 30
// s. Glenmoor is served from that step only, showing that each pass rereads the attachment file.
TEST_F(MeetHostTest, SupervisorServesEveryAttachedSubnetFromTheNextPass) {
  add_subnets({"tandrove", "glenmoor", "ashfell"});
  detach(R"(["glenmoor"])");
  time_->now = kStep * 30 + 10;
  auto supervisor = supervise();
  ASSERT_TRUE(in_sleep(1));
  EXPECT_EQ(time_->asked_for(0), 20s);
  // Each loop tells the operator after the bind that publishes its meeting point.
  ASSERT_TRUE(eventually([&] {
    return served("tandrove", kStep) && served("ashfell", kStep) &&
           notices_->count_prefix("PAIR_MEET_UP:tandrove step=56789012 ") >= 1 &&
           notices_->count_prefix("PAIR_MEET_UP:ashfell step=56789012 ") >= 1;
  }));
  EXPECT_FALSE(served("glenmoor", kStep));
  EXPECT_NE(meeting_point_id("tandrove", kStep), meeting_point_id("ashfell", kStep));
  EXPECT_EQ(notices_->count_prefix("PAIR_MEET_UP:tandrove step=56789012 "), 1);
  EXPECT_EQ(notices_->count_prefix("PAIR_MEET_UP:ashfell step=56789012 "), 1);

  detach("[]");
  wake_at((kStep + 1) * 30);
  ASSERT_TRUE(in_sleep(2));
  EXPECT_EQ(time_->asked_for(1), 30s);
  EXPECT_TRUE(eventually([&] {
    return served("glenmoor", kStep + 1) &&
           notices_->count_prefix("PAIR_MEET_UP:glenmoor step=56789013 ") >= 1;
  }));
  EXPECT_EQ(notices_->count_prefix("PAIR_MEET_UP:glenmoor step=56789013 "), 1);
  EXPECT_EQ(notices_->count_prefix("PAIR_MEET_UP:glenmoor step=56789012 "), 0);
  supervisor.abort();
}

// A clock 29 s into kStep gives a 1 s sleep. After waking at the next step, the kStep loop still
// answers beside its successor. The wake 3 s into kStep + 2 gives a 27 s sleep and ends the kStep
// loop, while the kStep + 1 loop keeps answering.
TEST_F(MeetHostTest, LoopsOfAStepLiveUntilTheSleepThatEndsTheFollowingStep) {
  add_subnets({"tandrove"});
  time_->now = kStep * 30 + 29;
  auto supervisor = supervise();
  ASSERT_TRUE(in_sleep(1));
  EXPECT_EQ(time_->asked_for(0), 1s);
  ASSERT_TRUE(eventually([&] { return served("tandrove", kStep); }));

  // Next step: the loop of the step before keeps answering while its successor is up.
  wake_at((kStep + 1) * 30);
  ASSERT_TRUE(in_sleep(2));
  ASSERT_TRUE(eventually([&] { return served("tandrove", kStep + 1); }));
  auto old = probe("tandrove", kStep);
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(*old, endpoint::endpoint_addr(host_));
  EXPECT_TRUE(probe("tandrove", kStep + 1));

  // The sleep that ends the following step ends the old loop, and only that one.
  wake_at((kStep + 2) * 30 + 3);
  ASSERT_TRUE(in_sleep(3));
  EXPECT_EQ(time_->asked_for(2), 27s);
  EXPECT_TRUE(eventually([&] { return !served("tandrove", kStep); }));
  EXPECT_TRUE(eventually([&] { return served("tandrove", kStep + 2); }));
  EXPECT_FALSE(probe("tandrove", kStep));
  EXPECT_TRUE(probe("tandrove", kStep + 1));

  // Taking the supervisor down takes its loops with it.
  supervisor.abort();
  EXPECT_TRUE(
      eventually([&] { return !served("tandrove", kStep + 1) && !served("tandrove", kStep + 2); }));
}

// Uses the real entry point, whose notices go to the process's standard error, redirected here to
// a file. The joiner probes at the step of the ceremony clock and must reach the host endpoint
// itself on the pairing ALPN.
TEST_F(MeetHostTest, StartedHostIsFoundByAJoinerOnThePairingClock) {
  add_subnets({"tandrove"});
  qel::testing::StderrToFile err(root_ / "stderr.txt");
  start_meet_host(rt_.handle(), host_, endpoint::RelayChoice::disabled(), false,
                  endpoint::EndpointBindMode::loopback());
  ASSERT_TRUE(eventually([&] { return err.text().starts_with("PAIR_MEET_UP:tandrove step="); }))
      << err.text();
  auto conn = rt_.block_on(
      meet::meet_probe_window(prober_, "tandrove", totp::totp_step(ceremony_now()).first));
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), host_.id());
  EXPECT_EQ(conn->alpn(), endpoint::alpn(endpoint::PAIR_ALPN));
  EXPECT_TRUE(eventually([&] {
    return err.text().find("\nPAIR_MEET_ANSWERED:tandrove step=") != std::string::npos;
  })) << err.text();
}

}  // namespace
}  // namespace qel::pairhost
