#include "qel/runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/this_coro.hpp>

#include "qel/runtime/runtime.hpp"
#include "support.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::forever;
using testing::Parked;
using testing::Unwound;

TEST(Sleep, WaitsAtLeastItsDuration) {
  Runtime rt({.workers = 1, .thread_name = "qel-sleep"});
  const auto before = std::chrono::steady_clock::now();
  rt.block_on(sleep(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  rt.block_on(sleep(0ms));
  rt.block_on(sleep(-5ms));
}

// What the limited operation saw, read right after with_timeout returned.
struct Probe {
  Unwound unwound;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<int> quick(Probe p) {
  auto g = p.unwound.guard();
  co_await sleep(1ms);
  *p.finished = true;
  co_return 7;
}

asio::awaitable<int> no_suspension(Probe p) {
  auto g = p.unwound.guard();
  *p.finished = true;
  co_return 8;
}

asio::awaitable<int> never(Probe p) {
  auto g = p.unwound.guard();
  co_await forever();
  co_return 0;
}

// Takes its time to stop: keeps working for a while after being cancelled.
asio::awaitable<int> slow_to_stop(Probe p) {
  auto g = p.unwound.guard();
  try {
    co_await forever();
  } catch (const std::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep(20ms);
  *p.finished = true;
  co_return 9;
}

asio::awaitable<int> failing(Probe p) {
  auto g = p.unwound.guard();
  co_await sleep(1ms);
  throw std::runtime_error("inner failure");
}

TEST(WithTimeout, RacesTheOperationAgainstTheLimit) {
  struct Case {
    const char* name;
    Duration limit;
    std::function<asio::awaitable<int>(Probe)> op;
    std::string outcome;  // "value N", "elapsed" or "throws"
    bool op_finished;     // the op ran to its own end
  };
  const Case cases[] = {
      {"operation first", 10s, quick, "value 7", true},
      {"operation without suspension", 10s, no_suspension, "value 8", true},
      {"limit first", 10ms, never, "elapsed", false},
      {"limit first, operation slow to stop", 10ms, slow_to_stop, "elapsed", true},
      {"operation throws", 10s, failing, "throws", false},
  };
  Runtime rt({.workers = 2, .thread_name = "qel-timeout"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto seen = rt.block_on([](const Case& cs, Probe p) -> asio::awaitable<std::string> {
      std::string out;
      try {
        auto r = co_await with_timeout(cs.limit, cs.op(p));
        out = r ? "value " + std::to_string(*r) : "elapsed";
        if (!r) {
          EXPECT_EQ(r.error().display(), "deadline has elapsed");
        }
      } catch (const std::runtime_error&) {
        out = "throws";
      }
      // The loser has finished before with_timeout returned.
      EXPECT_EQ(p.unwound.value(), 1);
      co_return out;
    }(c, probe));
    EXPECT_EQ(seen, c.outcome);
    EXPECT_EQ(probe.finished->load(), c.op_finished);
  }
}

TEST(WithTimeout, LimitsAVoidOperation) {
  Runtime rt({.workers = 1, .thread_name = "qel-timeout-v"});
  EXPECT_TRUE(rt.block_on(with_timeout(10s, sleep(1ms))).has_value());
  EXPECT_EQ(rt.block_on(with_timeout(5ms, forever())), std::unexpected(Elapsed{}));
}

TEST(WithTimeout, AbortingTheCallerCancelsTheOperation) {
  Runtime rt({.workers = 2, .thread_name = "qel-timeout-c"});
  Probe probe;
  Parked parked;
  // Both the caller (in the race) and the operation (in its own sleep) are parked before the abort.
  auto parked_never = [](Probe p, Parked pk) -> asio::awaitable<int> {
    pk.arrive(co_await asio::this_coro::executor);
    co_return co_await never(p);
  };
  auto h = rt.spawn([](asio::awaitable<int> op, Parked pk) -> asio::awaitable<int> {
    pk.arrive(co_await asio::this_coro::executor);
    auto r = co_await with_timeout(1h, std::move(op));
    co_return r ? *r : -1;
  }(parked_never(probe, parked), parked));
  ASSERT_TRUE(parked.in_waits(2));
  h.abort();
  EXPECT_EQ(h.join_blocking(), std::unexpected(TaskError::cancelled()));
  EXPECT_EQ(probe.unwound.value(), 1);
}

}  // namespace
}  // namespace qel::runtime
