#pragma once

// Notice lines written from another thread (a host's or a task's), shared with the test thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

class Notices {
 public:
  // A notice hook that keeps every line it is given.
  std::function<void(std::string_view)> hook() {
    return [state = state_](std::string_view line) {
      const std::lock_guard lock(state->mu);
      state->lines.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(state_->mu);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qel::testing
