#pragma once

#include <atomic>
#include <optional>
#include <utility>
#include <variant>

namespace qel::runtime {

// A lock held across suspension points and only ever tried: try_lock()
// never waits. Unlike std::mutex, its guard may be released on any thread,
// which is what a coroutine that moved between workers needs.
template <class T = std::monostate>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }

    // Releases early; the guard is empty afterwards.
    void unlock() noexcept {
      if (m_) {
        m_->held_.store(false, std::memory_order_release);
        m_ = nullptr;
      }
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The guard must not outlive the mutex.
  std::optional<Guard> try_lock() noexcept {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_locked() const noexcept { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
  T value_{};
};

using AsyncLock = AsyncMutex<>;

}  // namespace qel::runtime
