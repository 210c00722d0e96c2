#pragma once

// A local client's subscription: the client frames waiting for it in a bounded queue, and the
// writer task that sends them over the client's socket. The host's logs hand frames to the queue
// under their own locks and never wait for the client; only the writer waits for the socket, on
// the runtime and holding no lock. A client that keeps its writer waiting past the stall limit is
// let go: its socket is closed, its queue freed, and the operator told in one notice.
//
// Notice on standard error (or the settings' notice hook):
//   SUBSCRIBER_DROPPED: <why>; <n> frames unsent
// where <why> is "accepted nothing for <ms> ms", "queue full for <ms> ms", "write failed: <io
// error>" or "unusable socket: <io error>".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/daemon/msg.hpp"
#include "qel/platform/pipe.hpp"
#include "qel/runtime/notify.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"

namespace qel::frame {

using Clock = std::chrono::steady_clock;
// One whole client frame: the length prefix and the body.
using Frame = std::vector<std::uint8_t>;

// Enough for a few dozen stream pieces of the largest size, or every event the ring keeps, so a
// client that reads at all rides out a burst; small enough that a host with several clients
// that have stopped reading holds little for them.
inline constexpr std::size_t DEFAULT_QUEUE_BYTES = std::size_t{8} << 20;
// Long enough for a client that is merely busy for a moment, short enough that a client that
// has stopped reading is let go before its queue has been refusing frames for long.
inline constexpr std::chrono::seconds DEFAULT_STALL_LIMIT{2};

struct SubscriberSettings {
  // Frame bytes a client may have waiting. A frame that does not fit is not queued: the client
  // sees a gap in the numbers.
  std::size_t queue_bytes = DEFAULT_QUEUE_BYTES;
  // How long a client may accept nothing while a frame waits for it, and how long its queue may
  // stay full, before it is dropped.
  runtime::Duration stall_limit = DEFAULT_STALL_LIMIT;
  // One whole notice line, ending in "\n"; empty: standard error.
  std::function<void(std::string_view)> notice;
};

// The frames waiting for one client, bounded by their bytes. Producers offer frames and never
// wait; one writer takes them, oldest first. Safe to use from any thread.
class FrameQueue {
 public:
  enum class Offer { Queued, Full, Closed };
  // What a drop freed.
  struct Discarded {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    bool operator==(const Discarded&) const = default;
  };

  // An empty queue takes any one frame, so even a frame above `max_bytes` gets through alone.
  explicit FrameQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues the frame, or refuses it as Full when it does not fit beside those waiting: the queue
  // counts as full from that first refusal until it has drained to half its bytes. Closed once
  // the queue is closed or dropped.
  Offer offer(Frame frame, Clock::time_point now = Clock::now());
  // No frame is queued any more; those waiting are still handed out.
  void close();
  // Frees every waiting frame; from now on every offer is refused and nothing is handed out.
  Discarded drop();

  // The oldest frame, waiting while none is queued and the queue is open. nullopt once the queue
  // is closed and empty, or dropped. For one writer at a time.
  asio::awaitable<std::optional<Frame>> next();
  // The oldest frame, or nullopt when none is queued or the queue is dropped; never waits.
  std::optional<Frame> try_take();

  // Whether the queue has counted as full for `limit` or longer at `now`.
  bool full_for(runtime::Duration limit, Clock::time_point now = Clock::now()) const;

  std::size_t frames() const;
  std::size_t bytes() const;
  // Whether offers are still taken: neither closed nor dropped.
  bool open() const;
  bool dropped() const;

 private:
  enum class State { Open, Closed, Dropped };

  std::optional<Frame> take_locked();

  mutable std::mutex mutex_;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  const std::size_t max_bytes_;
  std::optional<Clock::time_point> full_since_;
  State state_ = State::Open;
  // Signalled for every queued frame, the close and the drop.
  runtime::Notify ready_;
};

// What the logs hold of a client: the producer's end of its queue. Shared by every log the client
// is attached to; when the last holder lets go, the queue is closed, and the writer sends what is
// left and then closes the client's socket.
class Subscriber {
 public:
  explicit Subscriber(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // Queues the envelope's client frame; never waits. False when the frame was not queued: the
  // queue is full, the client was dropped, or the frame is refused as too large.
  bool send(const msg::Envelope& envelope);

  const std::shared_ptr<FrameQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

using SharedSubscriber = std::shared_ptr<Subscriber>;

// Sends the queue's frames over `client`, a connected stream socket, each frame whole and in
// order, until the queue is closed and empty. Drops the client (the queue freed, the socket
// closed, one notice) when it accepts nothing for the stall limit while a frame waits, when its
// queue has been full that long, or when a write fails. However it ends, the queue is dropped.
asio::awaitable<void> serve_subscriber(std::shared_ptr<FrameQueue> queue,
                                       platform::PipeWriter client, SubscriberSettings settings);

// A subscriber for the client behind `client`, its writer spawned on `runtime` and detached.
SharedSubscriber start_subscriber(const runtime::Handle& runtime, platform::PipeWriter client,
                                  SubscriberSettings settings = {});

}  // namespace qel::frame
