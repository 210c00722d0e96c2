#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "qel/runtime/time.hpp"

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

inline asio::awaitable<void> forever() {
  co_await sleep(24h);
}

// Waits forever inside one of `u`'s guards.
inline asio::awaitable<void> guarded_forever(Unwound u) {
  auto g = u.guard();
  co_await forever();
}

}  // namespace qel::runtime::testing
