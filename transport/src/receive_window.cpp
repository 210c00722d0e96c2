/*
 * ReceivePool hands out window growth from one atomic budget, and each ReceiveWindow widens its
 * own flow-control window from it. delivered() grows when unread data reaches half the window;
 * consumed() grows when a whole window is read quickly. The destructor gives grown() back to the
 * pool.
 */
#include "detail/receive_window.hpp"

#include <algorithm>

namespace qel::transport::detail {

// Claims min(want, left) by compare-exchange, retrying when another thread raced (a failed
// exchange reloads left); e.g. want 10 with 4 left grants 4. Returns 0 once the pool is empty.
std::uint64_t ReceivePool::take(std::uint64_t want) {
  std::uint64_t left = available_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t granted = std::min(want, left);
    if (granted == 0)
      return 0;
    if (available_.compare_exchange_weak(left, left - granted, std::memory_order_relaxed))
      return granted;
  }
}

ReceiveWindow::~ReceiveWindow() {
  if (grown() != 0)
    pool_->give(grown());
}

std::uint64_t ReceiveWindow::grow() {
  if (window_ >= largest_)
    return 0;
  // Growth at most doubles and never passes largest_: window 64, largest 100 asks for min(64, 36)
  // = 36, and the pool may grant less or nothing.
  const std::uint64_t growth = pool_->take(std::min(window_, largest_ - window_));
  window_ += growth;
  return growth;
}

std::uint64_t ReceiveWindow::delivered(std::uint64_t n) {
  unread_ += n;
  return unread_ >= window_ / 2 ? grow() : 0;
}

std::uint64_t ReceiveWindow::consumed(std::uint64_t n, ngtcp2_tstamp now, ngtcp2_duration rtt) {
  unread_ -= std::min(n, unread_);
  read_in_span_ += n;
  if (read_in_span_ < window_)
    return n;
  // A whole window was read since the span began.
  const ngtcp2_duration span = now > span_started_ ? now - span_started_ : 0;
  // Growth only when a full window was read within max(2·rtt, kMinGrowthSpan); either way a new
  // span starts now.
  const std::uint64_t growth =
      span < std::max<ngtcp2_duration>(2 * rtt, kMinGrowthSpan) ? grow() : 0;
  read_in_span_ = 0;
  span_started_ = now;
  return n + growth;
}

}  // namespace qel::transport::detail
