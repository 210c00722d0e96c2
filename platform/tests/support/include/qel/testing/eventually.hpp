#pragma once

#include <chrono>
#include <thread>

namespace qel::testing {

// Polls `pred` until it holds or `limit` passes: a bounded wait for another thread's progress,
// not a timing check. A predicate that compares two reads across polls sees `every` between them.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace qel::testing
