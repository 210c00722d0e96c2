#pragma once

// How much a peer may send us before the application reads it. Every connection starts with a
// small window and grows it, doubling, up to a largest one: when its reader keeps up with the
// window (the window, not the reader, holds the peer back), and when half of it waits unread (an
// application may read its streams one after another while the peer sends on several: with no
// room for the others' bytes, the one being read would wait for good). What the windows of all an
// endpoint's connections add beyond their first window comes out of one endpoint-wide pool, so the
// bytes that peers can make us hold unread are bounded by the connections' first windows together
// plus the pool, however many connections and streams they open and however little of it anybody
// reads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <ngtcp2/ngtcp2.h>

namespace qel::transport::detail {

// The endpoint's allowance for window growth. Taken and given back from any thread: a window is
// given back when its last holder lets go, which may be a stream handle outside the endpoint lock.
class ReceivePool {
 public:
  explicit ReceivePool(std::uint64_t limit) : limit_(limit), available_(limit) {}
  ReceivePool(const ReceivePool&) = delete;
  ReceivePool& operator=(const ReceivePool&) = delete;

  // Up to `want` bytes, fewer (or none) when less is left.
  std::uint64_t take(std::uint64_t want);
  void give(std::uint64_t bytes) { available_.fetch_add(bytes, std::memory_order_relaxed); }
  std::uint64_t available() const { return available_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> available_;
};

// One connection's connection-level receive window, kept by the connection object. Every stream
// handle keeps that object, and bytes a stream received stay in memory until the stream is read
// or let go, even after the connection has ended: the window's growth goes back to the pool only
// when the last handle is gone. Everything but the destructor runs under the endpoint lock.
class ReceiveWindow {
 public:
  // The shortest span in which reading a whole window counts as keeping up: below it, round-trip
  // estimates on a fast link are too small to tell a fast reader from a lucky one.
  static constexpr ngtcp2_duration kMinGrowthSpan = NGTCP2_MILLISECONDS;

  ReceiveWindow(std::shared_ptr<ReceivePool> pool, std::uint64_t initial, std::uint64_t largest,
                ngtcp2_tstamp now)
      : pool_(std::move(pool)),
        initial_(initial),
        largest_(largest),
        window_(initial),
        span_started_(now) {}
  ~ReceiveWindow();
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  // `n` more bytes arrived in order on some stream. Returns what the window grew by, the credit
  // to give the peer beyond what reading gives back: something when half the window now waits
  // unread and the pool had some left.
  std::uint64_t delivered(std::uint64_t n);
  // The application took `n` delivered bytes at `now` (or they were dropped unread); `rtt` is the
  // connection's smoothed round trip. Returns the credit to give the peer: `n`, and what the
  // window grew by when the application read a whole window within two round trips (the peer was
  // held back by the window, not by its own pace) and the pool had some left.
  std::uint64_t consumed(std::uint64_t n, ngtcp2_tstamp now, ngtcp2_duration rtt);
  std::uint64_t window() const { return window_; }
  // What this window holds of the pool.
  std::uint64_t grown() const { return window_ - initial_; }

 private:
  // Doubles the window, or grows it by what the pool has left; returns the growth.
  std::uint64_t grow();

  const std::shared_ptr<ReceivePool> pool_;
  const std::uint64_t initial_;
  const std::uint64_t largest_;
  std::uint64_t window_;
  // Delivered and not yet taken.
  std::uint64_t unread_ = 0;
  // Bytes read since span_started_.
  std::uint64_t read_in_span_ = 0;
  ngtcp2_tstamp span_started_;
};

}  // namespace qel::transport::detail
