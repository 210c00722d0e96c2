#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include "qel/runtime/time.hpp"
#include "qel/testing/eventually.hpp"

namespace qel::runtime::testing {

using namespace std::chrono_literals;

// Counts how many guarded coroutine frames have started and unwound.
struct Unwound {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  struct Guard {
    std::shared_ptr<std::atomic<int>> count;
    ~Guard() { ++*count; }
  };
  Guard guard() const {
    ++*entered;
    return Guard{count};
  }
  int value() const { return count->load(); }
  int started() const { return entered->load(); }
};

// Tells a test thread that coroutines are parked inside their waits, not merely about to enter
// them. A coroutine calls arrive(co_await asio::this_coro::executor) right before the co_await it
// parks in, with no suspension point between the two. That executor is the coroutine's strand: a
// probe posted there runs only after the handler that arrived has returned, and that handler
// returns only once the coroutine has suspended and started the operation it waits for.
class Parked {
 public:
  void arrive(asio::any_io_executor executor) const {
    std::lock_guard lock(state_->mu);
    state_->executors.push_back(std::move(executor));
  }

  std::size_t arrived() const {
    std::lock_guard lock(state_->mu);
    return state_->executors.size();
  }

  // Whether `n` coroutines arrived and each has since parked; bounded like eventually().
  bool in_waits(std::size_t n) const {
    return qel::testing::eventually([&] { return arrived() >= n; }) && settled();
  }

  // Whether every arrival's strand has run all that was queued on it before this call, such as a
  // wake-up posted to a parked coroutine. Only while its runtime runs.
  bool settled() const {
    std::vector<asio::any_io_executor> executors;
    {
      std::lock_guard lock(state_->mu);
      executors = state_->executors;
    }
    auto ran = std::make_shared<std::atomic<std::size_t>>(0);
    for (const auto& executor : executors) {
      asio::post(executor, [ran] { ++*ran; });
    }
    return qel::testing::eventually([&] { return ran->load() == executors.size(); });
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<asio::any_io_executor> executors;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline asio::awaitable<void> forever() {
  co_await sleep(24h);
}

// Waits forever inside one of `u`'s guards.
inline asio::awaitable<void> guarded_forever(Unwound u) {
  auto g = u.guard();
  co_await forever();
}

}  // namespace qel::runtime::testing
