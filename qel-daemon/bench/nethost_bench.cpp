// The network host under load: the whole pairing scenario (host start, a loopback joiner's
// ceremony, release) as one wall-clock figure with its phases, and the rate at which a mesh
// peer's stream bytes land in the host's stream buffer.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../qel-net/tests/net_test_support.hpp"
#include "bench_home.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/subnet.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using qel::testing::identity_of;

// A fixed identity gives every start the same key. A failure throws instead of skipping, because
// this helper has no benchmark state to report through.
nethost::NetHost start_host() {
  auto started = nethost::NetHost::start(
      nethost::NetHostConfig{identity_of(0x42), endpoint::RelayChoice::disabled(), nullptr,
                             endpoint::EndpointBindMode::loopback(), true});
  if (!started) {
    throw std::runtime_error("net host start: " + started.error().debug());
  }
  return std::move(*started);
}

// Binds a loopback endpoint with the pairing ALPN and joins "tandrove", the subnet that
// BM_EndToEndScenario creates.
asio::awaitable<std::expected<std::string, pairhost::PairError>> join(
    identity::Identity joiner, subnet::Seed seed, transport::EndpointAddr host_addr) {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_ALPN)};
  auto bound =
      co_await endpoint::bind_endpoint(joiner, endpoint::RelayChoice::disabled(), true,
                                       std::move(alpns), endpoint::EndpointBindMode::loopback());
  if (!bound) {
    throw std::runtime_error("joiner endpoint bind: " + bound.error().debug());
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Uses the same seed the subnet was created with, at the current wall-clock second.
  const std::string code = totp::totp_code_at(seed, static_cast<std::uint64_t>(secs));
  auto result = co_await pairhost::pair_join(*bound, "tandrove", code, std::move(host_addr));
  // The endpoint is closed before returning, on success and on failure alike.
  co_await endpoint::close_endpoint(*bound);
  co_return result;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The scenario as the program runs it, from a fresh home to everything released.
void BM_EndToEndScenario(benchmark::State& state) {
  // Any fixed value works, as long as the stored subnet and the joiner's code share it.
  subnet::Seed seed;
  seed.fill(0x33);
  // Sums of each phase over all iterations, divided by the iteration count at the end.
  double setup = 0, start = 0, ceremony = 0, release = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Clock::time_point t1, t2, t3;
    {
      bench::BenchHome home("qel-nethost-bench");
      auto subnets = subnet::SubnetStore::load();
      // A failure in either create or save skips the benchmark with one message.
      if (!subnets.create("tandrove", seed, 1) || !subnets.save()) {
        state.SkipWithError("seed subnet");
        return;
      }
      t1 = Clock::now();
      std::optional<nethost::NetHost> host(start_host());
      runtime::Runtime scenario;
      t2 = Clock::now();
      auto result = scenario.block_on(join(identity_of(0x17), seed, host->endpoint_addr()));
      t3 = Clock::now();
      if (!result) {
        // On failure the benchmark returns before this iteration's phases are added.
        state.SkipWithError(("Err(" + result.error().debug() + ")").c_str());
        return;
      }
    }
    const auto t4 = Clock::now();
    setup += ms_between(t0, t1);
    start += ms_between(t1, t2);
    ceremony += ms_between(t2, t3);
    release += ms_between(t3, t4);
  }
  // Each counter is a per-iteration average in milliseconds.
  const double n = static_cast<double>(state.iterations());
  state.counters["setup_ms"] = setup / n;
  state.counters["host_start_ms"] = start / n;
  state.counters["ceremony_ms"] = ceremony / n;
  state.counters["release_ms"] = release / n;
}
// Real time is used because the work runs on other threads, not the benchmark thread.
BENCHMARK(BM_EndToEndScenario)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A mesh peer writes one stream of `range(0)` bytes in 64 KiB writes; the figure ends when the
// host has closed the stream's buffer, so every byte is in it.
void BM_MeshStreamIngest(benchmark::State& state) {
  // Home, host and connection are set up once and reused; each iteration opens a new
  // bi-directional stream on the same connection.
  bench::BenchHome home("qel-nethost-bench");
  nethost::NetHost host = start_host();
  runtime::Runtime peers(runtime::RuntimeConfig{2, "qel-bench-peer", std::chrono::seconds(5)});
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::NET_ALPN)};
  auto ep = peers.block_on(
      endpoint::bind_endpoint(identity_of(1), endpoint::RelayChoice::disabled(), true,
                              std::move(alpns), endpoint::EndpointBindMode::loopback()));
  if (!ep) {
    state.SkipWithError("peer bind");
    return;
  }
  auto conn = peers.block_on(
      endpoint::connect_endpoint(*ep, host.endpoint_addr(), endpoint::alpn(endpoint::NET_ALPN)));
  if (!conn) {
    state.SkipWithError("peer connect");
    return;
  }
  const auto total = static_cast<std::size_t>(state.range(0));
  // The loop writes whole chunks until at least n bytes are sent, so a total that is not a
  // multiple of the chunk size is rounded up to one more full chunk.
  const std::vector<std::uint8_t> chunk(nethost::MAX_PIECE, 0xa5);
  auto send = [](transport::Connection c, const std::vector<std::uint8_t>& bytes,
                 std::size_t n) -> asio::awaitable<bool> {
    auto s = co_await c.open_bi();
    if (!s) {
      co_return false;
    }
    for (std::size_t sent = 0; sent < n; sent += bytes.size()) {
      if (!co_await s->first.write_all(bytes)) {
        co_return false;
      }
    }
    co_return s->first.finish().has_value();
  };
  // The map lock is held only to copy out the entry; the buffer's own lock is taken after that. A
  // stream not yet in the map counts as not closed.
  auto closed = [&](std::uint64_t id) {
    auto entry = host.shared().streams.with([&](const auto& map) {
      auto it = map.find(id);
      return it == map.end() ? nullptr : it->second;
    });
    if (!entry) {
      return false;
    }
    const std::lock_guard lock(entry->buffer->mutex);
    return entry->buffer->buffer.closed;
  };
  // Iteration k polls stream id k, so the wait ends only if the host gives this connection's
  // streams the ids 1, 2, 3, ... in the order they are opened.
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    if (!peers.block_on(send(*conn, chunk, total))) {
      state.SkipWithError("stream write");
      return;
    }
    // Polled every 50 µs, so each figure can run up to about one sleep past the actual close.
    while (!closed(id)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  // Bytes counted are iterations × total; an iteration that skipped returns before this line.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_MeshStreamIngest)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
