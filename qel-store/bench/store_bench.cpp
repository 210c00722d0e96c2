// Load, change and save costs of the store files at sizes a large deployment could reach.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "../../platform/tests/support/include/qel/testing/temp_dir.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace {

using qel::roster::RosterEntry;
using qel::roster::RosterStore;

// Keys are 56 'a' followed by an eight-digit number from 10000000 + i, so every key is 64
// characters and distinct for i below 90000000; i = 5 gives 56 'a' then "10000005". Entries spread
// over eight subnet names by i % 8.
RosterStore roster_of(std::size_t members) {
  RosterStore store;
  for (std::size_t i = 0; i < members; ++i) {
    const std::string key = std::string(56, 'a') + std::to_string(10000000 + i);
    store.members.push_back(RosterEntry{
        key, "subnet-" + std::to_string(i % 8), "machine " + std::to_string(i),
        std::string(64, 'm'),
        nlohmann::ordered_json::object(
            {{"id", key}, {"addrs", nlohmann::ordered_json::array({{{"Ip", "10.0.0.1:4433"}}})}}),
        "1700000000", i});
  }
  return store;
}

void BM_RosterParse(benchmark::State& state) {
  // The text is built once outside the timed loop, so only from_text is measured; value() throws
  // if serialising fails.
  const std::string text =
      qel::jsonio::to_pretty(roster_of(static_cast<std::size_t>(state.range(0))).to_json()).value();
  for (auto _ : state) {
    auto store = RosterStore::from_text(text);
    benchmark::DoNotOptimize(store);
  }
  // Reporting the text size per iteration gives parse throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RosterParse)->Arg(100)->Arg(10000);

void BM_RosterPretty(benchmark::State& state) {
  const RosterStore store = roster_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // to_json runs inside the loop, so the time covers both the conversion and the pretty
    // printing.
    auto text = qel::jsonio::to_pretty(store.to_json());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RosterPretty)->Arg(100)->Arg(10000);

// Every lookup is a scan; this shows what a merge at the end of a long roster costs.
void BM_RosterMergeLast(benchmark::State& state) {
  RosterStore store = roster_of(static_cast<std::size_t>(state.range(0)));
  // A copy of the last entry, so each merge has to scan past every other member first.
  RosterEntry last = store.members.back();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.merge(last));
  }
}
BENCHMARK(BM_RosterMergeLast)->Arg(100)->Arg(10000);

void BM_RosterSaveLoad(benchmark::State& state) {
  const qel::testing::TempDir dir("qel-bench");
  const std::filesystem::path path = dir.path() / "identity" / "roster.json";
  const RosterStore store = roster_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A failed save marks the run as failed and stops timing; the loaded store is discarded.
    if (!store.save_to(path)) {
      state.SkipWithError("save failed");
      break;
    }
    benchmark::DoNotOptimize(RosterStore::load_from(path));
  }
}
BENCHMARK(BM_RosterSaveLoad)->Arg(100)->Arg(10000);

// One save of the file every pairing writes, on its own: what replacing a store file costs,
// flushes to stable storage included.
void BM_SubnetSave(benchmark::State& state) {
  const qel::testing::TempDir dir("qel-bench");
  const std::filesystem::path path = dir.path() / "identity" / "subnet.json";
  // Every subnet gets the same seed; filling happens before timing, and a failed create ends the
  // run before the loop.
  qel::subnet::SubnetStore store;
  qel::subnet::Seed seed{};
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (!store.create("subnet-" + std::to_string(i), seed, 1)) {
      state.SkipWithError("create failed");
      return;
    }
  }
  for (auto _ : state) {
    if (!store.save_to(path)) {
      state.SkipWithError("save failed");
      break;
    }
  }
}
// Real time is measured because flushes wait on the disk rather than use CPU time.
BENCHMARK(BM_SubnetSave)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
