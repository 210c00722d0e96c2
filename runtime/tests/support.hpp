#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Polls `pred` until it holds or `limit` passes; a bounded wait for another
// thread's progress, not a timing check.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    if (std::getline(in, name)) {
      names.push_back(name);
    }
  }
  return names;
}

inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : thread_names()) {
    n += t == name ? 1 : 0;
  }
  return n;
}

inline asio::awaitable<void> forever() {
  co_await sleep(24h);
}

}  // namespace qel::runtime::testing
