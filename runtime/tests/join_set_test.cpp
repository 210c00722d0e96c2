/*
 * Tests JoinSet, a group of spawned tasks whose outcomes join_next takes as each finishes. Each
 * task waits on its own Notify or sleeps, so the test decides the finish order. The tests check
 * outcomes in completion order, a thrown exception reported as a panic, and that releasing the set
 * or abort_all cancels the remaining tasks. They also check that a set built with no handle spawns
 * on the caller's runtime and that a set can outlive its runtime.
 */
#include "qel/runtime/join_set.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/runtime/notify.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/testing/eventually.hpp"
#include "support.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using testing::forever;
using testing::Unwound;

// Waits for go. A negative value then throws, so the task's outcome becomes a panic carrying that
// message.
asio::awaitable<int> wait_then_return(std::shared_ptr<Notify> go, int value) {
  co_await go->notified();
  if (value < 0) {
    throw std::runtime_error("probe failed");
  }
  co_return value;
}

TEST(JoinSet, YieldsOutcomesInTheOrderTasksFinish) {
  Runtime rt({.workers = 2, .thread_name = "qel-set-order"});
  rt.block_on([]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Notify>> go;
    JoinSet<int> set;
    const int values[] = {10, 11, -1, 13};
    for (int v : values) {
      go.push_back(std::make_shared<Notify>());
      set.spawn(wait_then_return(go.back(), v));
    }
    EXPECT_EQ(set.size(), 4u);

    struct Step {
      std::size_t release;
      std::expected<int, TaskError> outcome;
    };
    // Release order 3, 0, 2, 1 differs from spawn order, so each join_next must return the task
    // just released: 13, then 10, then the panic from the -1 task, then 11. notify_one stores a
    // permit if the task has not parked yet, so no release is lost.
    const Step steps[] = {
        {3, 13},
        {0, 10},
        {2, std::unexpected(TaskError::panicked("probe failed"))},
        {1, 11},
    };
    std::size_t left = 4;
    for (const auto& s : steps) {
      go[s.release]->notify_one();
      auto next = co_await set.join_next();
      EXPECT_TRUE(next.has_value());
      if (next) {
        EXPECT_EQ(*next, s.outcome);
      }
      EXPECT_EQ(set.size(), --left);
    }
    // With every outcome taken, join_next returns an empty optional instead of waiting.
    EXPECT_FALSE((co_await set.join_next()).has_value());
  }());
}

TEST(JoinSet, FirstWinnerThenReleasingTheSetAbortsTheRest) {
  Runtime rt({.workers = 2, .thread_name = "qel-set-drop"});
  Unwound losers;
  auto winner = rt.block_on([](Unwound u) -> asio::awaitable<int> {
    JoinSet<int> set;
    for (int i = 0; i < 2; ++i) {
      set.spawn([](Unwound u2) -> asio::awaitable<int> {
        auto g = u2.guard();
        co_await forever();
        co_return -1;
      }(u));
    }
    // The winner answers once both losers are waiting, so that releasing the
    // set has running tasks to abort.
    set.spawn([](Unwound u2) -> asio::awaitable<int> {
      // Polls until both losers have started inside their guards.
      while (u2.started() < 2) {
        co_await sleep(1ms);
      }
      co_return 7;
    }(u));
    auto first = co_await set.join_next();
    // first is an optional outcome. The result is 7 only if a task was taken and succeeded;
    // otherwise it is -2.
    co_return first&&* first ? **first : -2;
  }(losers));
  EXPECT_EQ(winner, 7);
  // The set is destroyed when the coroutine returns, and the losers unwind after that, so the
  // count is polled until both guards are gone.
  EXPECT_TRUE(eventually([&] { return losers.value() == 2; }));
}

TEST(JoinSet, AbortAllLeavesCancelledOutcomesToTake) {
  Runtime rt({.workers = 2, .thread_name = "qel-set-abort"});
  rt.block_on([]() -> asio::awaitable<void> {
    JoinSet<void> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn(forever());
    }
    // Aborted before any join, yet all three outcomes are kept, and each reads as cancelled.
    set.abort_all();
    for (int i = 0; i < 3; ++i) {
      auto next = co_await set.join_next();
      EXPECT_TRUE(next.has_value());
      if (next) {
        EXPECT_EQ(*next, std::unexpected(TaskError::cancelled()));
      }
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE((co_await set.join_next()).has_value());
  }());
}

TEST(JoinSet, DefaultSetSpawnsOnTheCallersRuntime) {
  Runtime caller({.workers = 1, .thread_name = "qel-set-caller"});
  Runtime other({.workers = 1, .thread_name = "qel-set-other"});
  auto name = caller.block_on([]() -> asio::awaitable<std::string> {
    JoinSet<std::string> set;
    set.spawn([]() -> asio::awaitable<std::string> {
      std::array<char, 32> buf{};
      pthread_getname_np(pthread_self(), buf.data(), buf.size());
      co_return std::string(buf.data());
    }());
    auto r = co_await set.join_next();
    co_return r&&* r ? **r : std::string("none");
  }());
  // The name is read on the worker that ran the spawned task, so it names the runtime that the
  // default set used.
  EXPECT_EQ(name, "qel-set-caller");
}

TEST(JoinSet, SetOutlivingItsRuntimeHoldsCancelledTasks) {
  std::unique_ptr<JoinSet<int>> set;
  {
    Runtime rt({.workers = 1, .thread_name = "qel-set-outlive"});
    // Bound to rt explicitly, so the set can be held past the runtime's scope.
    set = std::make_unique<JoinSet<int>>(rt.handle());
    set->spawn([]() -> asio::awaitable<int> {
      co_await forever();
      co_return 1;
    }());
  }
  // Leaving the scope shut the runtime down, yet the set still holds the task's entry.
  EXPECT_EQ(set->size(), 1u);
  // Spawning after the runtime is gone gives a task that is cancelled at once.
  set->spawn([]() -> asio::awaitable<int> { co_return 2; }());
  EXPECT_EQ(set->size(), 2u);
  // The set is released last, after the runtime is gone, along with both tasks it holds.
  set.reset();
}

}  // namespace
}  // namespace qel::runtime
