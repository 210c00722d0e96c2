#include <benchmark/benchmark.h>

#include <memory>

#include "qel/runtime/join_set.hpp"
#include "qel/runtime/notify.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"

namespace {

using namespace qel::runtime;
using namespace std::chrono_literals;

// Cost of one task from spawn to a joined outcome, inside the runtime.
void BM_SpawnAndJoin(benchmark::State& state) {
  Runtime rt({.workers = 2, .thread_name = "qel-bench"});
  const auto n = state.range(0);
  for (auto _ : state) {
    rt.block_on([](std::int64_t count) -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < count; ++i) {
        auto h = spawn([]() -> asio::awaitable<int> { co_return 1; }());
        benchmark::DoNotOptimize(co_await h.join());
      }
    }(n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpawnAndJoin)->Arg(1000)->UseRealTime();

// block_on round trip from a plain thread, as the scenario drives its joiner.
void BM_BlockOn(benchmark::State& state) {
  Runtime rt({.workers = 2, .thread_name = "qel-bench"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()));
  }
}
BENCHMARK(BM_BlockOn)->UseRealTime();

// Two tasks handing a wake-up back and forth, as a stream pump and its reader.
void BM_NotifyPingPong(benchmark::State& state) {
  Runtime rt({.workers = 2, .thread_name = "qel-bench"});
  const auto n = state.range(0);
  for (auto _ : state) {
    auto ping = std::make_shared<Notify>();
    auto pong = std::make_shared<Notify>();
    auto other = rt.spawn([](std::shared_ptr<Notify> in, std::shared_ptr<Notify> out,
                             std::int64_t count) -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < count; ++i) {
        co_await in->notified();
        out->notify_one();
      }
    }(ping, pong, n));
    rt.block_on([](std::shared_ptr<Notify> out, std::shared_ptr<Notify> in,
                   std::int64_t count) -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < count; ++i) {
        out->notify_one();
        co_await in->notified();
      }
    }(ping, pong, n));
    other.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NotifyPingPong)->Arg(1000)->UseRealTime();

// Overhead of a time limit around an operation that finishes first.
void BM_WithTimeout(benchmark::State& state) {
  Runtime rt({.workers = 1, .thread_name = "qel-bench"});
  const auto n = state.range(0);
  for (auto _ : state) {
    rt.block_on([](std::int64_t count) -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < count; ++i) {
        auto r = co_await with_timeout(60s, []() -> asio::awaitable<int> { co_return 1; }());
        benchmark::DoNotOptimize(r);
      }
    }(n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WithTimeout)->Arg(1000)->UseRealTime();

// Three probes, first answer wins, the two others are aborted with the set.
void BM_JoinSetFirstOfThree(benchmark::State& state) {
  Runtime rt({.workers = 2, .thread_name = "qel-bench"});
  for (auto _ : state) {
    rt.block_on([]() -> asio::awaitable<void> {
      JoinSet<int> set;
      set.spawn([]() -> asio::awaitable<int> { co_return 1; }());
      for (int i = 0; i < 2; ++i) {
        set.spawn([]() -> asio::awaitable<int> {
          co_await sleep(1h);
          co_return 0;
        }());
      }
      benchmark::DoNotOptimize(co_await set.join_next());
    }());
  }
}
BENCHMARK(BM_JoinSetFirstOfThree)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
