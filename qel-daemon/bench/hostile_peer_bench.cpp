// What one hostile peer costs the host: how long a silent pairing connection holds the ceremony
// lock, how long a prober that never closes holds a meeting point, how long a silent mesh
// dialer keeps its admission open, and the host's resident memory while a peer sends far more
// stream bytes than the host buffers. Each figure is one run with the default settings; a wait
// that reaches its cap is reported at the cap.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../qel-net/tests/net_test_support.hpp"
#include "../tests/buffered_bytes.hpp"
#include "bench_home.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/daemon/seedproofx.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using qel::testing::buffered_bytes;
using qel::testing::identity_of;

constexpr auto kCap = std::chrono::seconds(90);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<transport::Endpoint> bind_peer(const runtime::Runtime& rt, std::uint8_t fill,
                                             std::string_view alpn) {
  auto ep = qel::testing::bind_loopback(rt, identity_of(fill), {endpoint::alpn(alpn)});
  return ep ? std::optional(std::move(*ep)) : std::nullopt;
}

// A connection with the stream it opened.
using Held =
    std::pair<transport::Connection, std::pair<transport::SendStream, transport::RecvStream>>;

// A pairing connection that opens its stream, sends half a length prefix and falls silent:
// the seconds until the responder lets go of the ceremony lock.
// range(0) 1: the default timings; 0: no limit per frame, as the ceremony limit alone.
void BM_SilentPairingConnectionHoldsTheLock(benchmark::State& state) {
  pairhost::ResponderTimings timings;
  if (state.range(0) == 0) {
    timings.frame_limit = timings.ceremony_limit;
  }
  bench::BenchHome home("qel-hostile-bench");
  runtime::Runtime rt(runtime::RuntimeConfig{2, "qel-bench", std::chrono::seconds(5)});
  auto host_ep = bind_peer(rt, 0x42, endpoint::PAIR_ALPN);
  auto peer_ep = bind_peer(rt, 0x17, endpoint::PAIR_ALPN);
  if (!host_ep || !peer_ep) {
    state.SkipWithError("bind");
    return;
  }
  auto lock = std::make_shared<pairhost::CeremonyLock>(ratelimit::PairingLimiter{});
  double held = 0;
  for (auto _ : state) {
    auto serve = [](transport::Endpoint ep, identity::PublicKey key,
                    std::shared_ptr<pairhost::CeremonyLock> l,
                    pairhost::ResponderTimings t) -> asio::awaitable<void> {
      auto conn = co_await qel::testing::accept_one(ep);
      if (conn) {
        co_await pairhost::host_pairing_attempt(std::move(conn), key, std::move(l), t);
      }
    };
    (void)rt.spawn(serve(*host_ep, identity_of(0x42).public_key(), lock, timings));
    auto silent = [](transport::Endpoint ep,
                     transport::EndpointAddr to) -> asio::awaitable<std::optional<Held>> {
      auto conn = co_await endpoint::connect_endpoint(ep, to, endpoint::alpn(endpoint::PAIR_ALPN));
      if (!conn) {
        co_return std::nullopt;
      }
      auto stream = co_await conn->open_bi();
      if (!stream) {
        co_return std::nullopt;
      }
      const std::array<std::uint8_t, 2> half{0, 0};
      (void)co_await stream->first.write_all(half);
      co_return Held{*conn, std::move(*stream)};
    };
    auto conn = rt.block_on(silent(*peer_ep, endpoint::endpoint_addr(*host_ep)));
    if (!conn) {
      state.SkipWithError("silent connection");
      return;
    }
    const auto start = Clock::now();
    // The attempt takes the lock as soon as its connection is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (Clock::now() - start < kCap) {
      if (auto guard = lock->try_lock()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held = seconds_since(start);
  }
  state.counters["lock_held_s"] = held;
}
BENCHMARK(BM_SilentPairingConnectionHoldsTheLock)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// A prober that reads the meeting point's reply and never closes: the seconds from the reply
// until the meeting point is free for the next probe.
void BM_ProberThatNeverClosesHoldsTheMeetingPoint(benchmark::State& state) {
  runtime::Runtime rt(runtime::RuntimeConfig{2, "qel-bench", std::chrono::seconds(5)});
  auto mp = rt.block_on(meet::meet_serve("tandrove", 1, endpoint::RelayChoice::disabled(), true,
                                         endpoint::EndpointBindMode::loopback()));
  auto prober = bind_peer(rt, 0x18, endpoint::PAIR_MEET_ALPN);
  if (!mp || !prober) {
    state.SkipWithError("bind");
    return;
  }
  double held = 0;
  for (auto _ : state) {
    auto served = std::make_shared<std::atomic<bool>>(false);
    auto serve = [](transport::Endpoint ep,
                    std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      const transport::EndpointAddr reply(ep.id());
      (void)co_await meet::answer_probe(ep, reply);
      done->store(true);
    };
    (void)rt.spawn(serve(*mp, served));
    auto probe =
        [](transport::Endpoint ep,
           transport::EndpointAddr to) -> asio::awaitable<std::optional<transport::Connection>> {
      auto conn =
          co_await endpoint::connect_endpoint(ep, to, endpoint::alpn(endpoint::PAIR_MEET_ALPN));
      if (!conn) {
        co_return std::nullopt;
      }
      auto stream = co_await conn->open_bi();
      if (!stream) {
        co_return std::nullopt;
      }
      const std::array<std::uint8_t, 1> byte{meet::PROBE_BYTE};
      (void)co_await stream->first.write_all(byte);
      (void)stream->first.finish();
      auto reply = co_await stream->second.read_to_end(8192);
      if (!reply) {
        co_return std::nullopt;
      }
      co_return *conn;
    };
    auto conn = rt.block_on(probe(*prober, endpoint::endpoint_addr(*mp)));
    if (!conn) {
      state.SkipWithError("probe");
      return;
    }
    const auto start = Clock::now();
    while (!served->load() && Clock::now() - start < kCap) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held = seconds_since(start);
  }
  state.counters["meeting_point_held_s"] = held;
}
BENCHMARK(BM_ProberThatNeverClosesHoldsTheMeetingPoint)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

class OneKeyHook final : public nethost::AdmissionHook {
 public:
  std::vector<seedproofx::SubnetKey> subnet_keys() const override {
    return {seedproofx::SubnetKey{"alpha", seedproofx::Bytes(32, 7), std::nullopt, 1}};
  }
};

// A mesh dialer that opens the admission stream, writes half a length prefix and falls silent:
// the seconds until the host closes the connection.
void BM_SilentMeshDialerKeepsItsAdmission(benchmark::State& state) {
  bench::BenchHome home("qel-hostile-bench");
  auto started = nethost::NetHost::start(nethost::NetHostConfig{
      identity_of(0x42), endpoint::RelayChoice::disabled(), std::make_shared<OneKeyHook>(),
      endpoint::EndpointBindMode::loopback(), true});
  runtime::Runtime rt(runtime::RuntimeConfig{2, "qel-bench", std::chrono::seconds(5)});
  auto peer = bind_peer(rt, 0x19, endpoint::NET_ALPN);
  if (!started || !peer) {
    state.SkipWithError("start");
    return;
  }
  double open_for = 0;
  for (auto _ : state) {
    auto silent = [](transport::Endpoint ep,
                     transport::EndpointAddr to) -> asio::awaitable<double> {
      auto conn = co_await endpoint::connect_endpoint(ep, to, endpoint::alpn(endpoint::NET_ALPN));
      if (!conn) {
        co_return -1;
      }
      auto stream = co_await conn->open_bi();
      if (!stream) {
        co_return -1;
      }
      const std::array<std::uint8_t, 2> half{0, 0};
      (void)co_await stream->first.write_all(half);
      const auto start = Clock::now();
      (void)co_await runtime::with_timeout(kCap, conn->closed());
      co_return seconds_since(start);
    };
    open_for = rt.block_on(silent(*peer, started->endpoint_addr()));
  }
  state.counters["admission_open_s"] = open_for;
}
BENCHMARK(BM_SilentMeshDialerKeepsItsAdmission)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// An unadmitted mesh peer sends 8 streams of 64 MiB (512 MiB, twice the host's default stream
// budget) as fast as the host takes them: the process's resident memory once the bytes stop
// moving, against the figure before the peer came.
void BM_FloodingMeshPeerAgainstTheDefaultBudget(benchmark::State& state) {
  bench::BenchHome home("qel-hostile-bench");
  auto started = nethost::NetHost::start(
      nethost::NetHostConfig{identity_of(0x42), endpoint::RelayChoice::disabled(), nullptr,
                             endpoint::EndpointBindMode::loopback(), true});
  runtime::Runtime rt(runtime::RuntimeConfig{2, "qel-bench", std::chrono::seconds(5)});
  auto peer = bind_peer(rt, 0x1a, endpoint::NET_ALPN);
  if (!started || !peer) {
    state.SkipWithError("start");
    return;
  }
  constexpr std::size_t kStreams = 8;
  constexpr std::size_t kPerStream = std::size_t{64} << 20;
  const std::uint64_t before = resident_bytes();
  std::uint64_t after = 0, buffered = 0;
  for (auto _ : state) {
    auto conn = rt.block_on(endpoint::connect_endpoint(*peer, started->endpoint_addr(),
                                                       endpoint::alpn(endpoint::NET_ALPN)));
    if (!conn) {
      state.SkipWithError("connect");
      return;
    }
    auto flood = [](transport::Connection c) -> asio::awaitable<void> {
      auto s = co_await c.open_bi();
      if (!s) {
        co_return;
      }
      const std::vector<std::uint8_t> chunk(nethost::MAX_PIECE, 0xa5);
      for (std::size_t sent = 0; sent < kPerStream; sent += chunk.size()) {
        if (!co_await s->first.write_all(chunk)) {
          co_return;
        }
      }
      (void)s->first.finish();
    };
    for (std::size_t i = 0; i < kStreams; ++i) {
      (void)rt.spawn(flood(*conn));
    }
    // The bytes have stopped moving once the buffered total holds still for three seconds.
    const auto start = Clock::now();
    std::uint64_t last = 0;
    auto still_since = Clock::now();
    while (Clock::now() - start < kCap) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::uint64_t now = buffered_bytes(started->shared());
      if (now != last) {
        last = now;
        still_since = Clock::now();
      } else if (Clock::now() - still_since > std::chrono::seconds(3)) {
        break;
      }
    }
    buffered = last;
    after = resident_bytes();
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
  state.counters["rss_after_MiB"] = static_cast<double>(after) / (1 << 20);
  state.counters["buffered_MiB"] = static_cast<double>(buffered) / (1 << 20);
}
BENCHMARK(BM_FloodingMeshPeerAgainstTheDefaultBudget)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
