#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "qel/runtime/detail/wait_queue.hpp"

namespace qel::runtime {

// Wakes one waiting coroutine. When nobody waits, notify_one() stores a
// single permit that the next notified() consumes at once; further
// notifications before that wait are merged into the same permit, so a
// wake-up that lands between a waiter's check and its wait is never lost.
// Share it by reference or shared_ptr; it must outlive its waiters.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Throws operation_aborted when the waiter is cancelled; a cancelled wait
  // consumes no permit.
  asio::awaitable<void> notified();

 private:
  detail::WaitQueue queue_;
  bool permit_ = false;  // guarded by queue_.mutex()
};

}  // namespace qel::runtime
