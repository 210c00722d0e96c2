// Costs of the daemon's hot byte paths: handing a stream piece to a subscriber as a client frame,
// and the mesh roster snapshot's byte form.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/daemon/frame.hpp"
#include "qel/daemon/seedproofx.hpp"

namespace {

// The producer's side of forwarding: the frame made and queued under the buffer's lock, then
// taken out again as the client's writer would, so the queue never fills.
void BM_StreamPieceForwarded(benchmark::State& state) {
  qel::frame::StreamBuffer buffer(1, qel::frame::STREAM_CAPACITY);
  auto queue = std::make_shared<qel::frame::FrameQueue>(qel::frame::DEFAULT_QUEUE_BYTES);
  buffer.subscriber = std::make_shared<qel::frame::Subscriber>(queue);
  const std::vector<std::uint8_t> piece(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    buffer.append(piece);
    benchmark::DoNotOptimize(queue->try_take());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StreamPieceForwarded)->Arg(64)->Arg(4096)->Arg(65536);

void BM_StreamPieceBufferedOnly(benchmark::State& state) {
  qel::frame::StreamBuffer buffer(1, qel::frame::STREAM_CAPACITY);
  const std::vector<std::uint8_t> piece(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    buffer.append(piece);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StreamPieceBufferedOnly)->Arg(64)->Arg(65536);

std::vector<qel::roster::RosterEntry> members(std::size_t n) {
  std::vector<qel::roster::RosterEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(qel::roster::RosterEntry{
        std::string(64, 'a'), "tandrove", "machine-" + std::to_string(i), std::string(64, 'm'),
        nlohmann::ordered_json::parse(R"({"id":"aa","addrs":[{"Ip":"127.0.0.1:4000"}]})"),
        "1700000000", i});
  }
  return out;
}

void BM_RosterSnapshotEncode(benchmark::State& state) {
  const auto m = members(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::seedproofx::encode_roster_snapshot(m, {}));
  }
}
BENCHMARK(BM_RosterSnapshotEncode)->Arg(1)->Arg(100);

void BM_RosterSnapshotDecode(benchmark::State& state) {
  const auto bytes = qel::seedproofx::encode_roster_snapshot(
      members(static_cast<std::size_t>(state.range(0))), {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::seedproofx::decode_roster_snapshot(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RosterSnapshotDecode)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
