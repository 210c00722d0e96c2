#pragma once

// The slot behind a seam that tests replace (where the machine id or the host name is read
// from): a function that is either installed or empty, read and replaced from any thread.

#include <mutex>
#include <utility>

namespace qel::platform::detail {

template <class Source>
class InstalledSource {
 public:
  void install(Source source) {
    const std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  // A copy, so that the source runs outside the lock.
  Source get() const {
    const std::lock_guard lock(mutex_);
    return source_;
  }

 private:
  mutable std::mutex mutex_;
  Source source_;
};

}  // namespace qel::platform::detail
