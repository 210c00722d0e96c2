// asio's epoll reactor, once inlined here, trips GCC's -Wnull-dereference on its thread-info
// pointer; the warning is about asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "qel/daemon/subscriber.hpp"

#include <unistd.h>

#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/daemon/codec.hpp"
#include "qel/platform/notice.hpp"

// g++ 12 misreads asio's coroutine frame allocator (its sized operator delete pairs with the
// frame's own operator new) and warns on every inlined nested awaitable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::frame {

FrameQueue::Offer FrameQueue::offer(Frame frame, Clock::time_point now) {
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::Open) {
      return Offer::Closed;
    }
    if (!frames_.empty() && bytes_ + frame.size() > max_bytes_) {
      if (!full_since_) {
        full_since_ = now;
      }
      return Offer::Full;
    }
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return Offer::Queued;
}

void FrameQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    if (state_ == State::Open) {
      state_ = State::Closed;
    }
  }
  ready_.notify_one();
}

FrameQueue::Discarded FrameQueue::drop() {
  // Freed outside the lock: a large queue's memory goes back without holding up an offer.
  std::deque<Frame> freed;
  Discarded discarded;
  {
    const std::lock_guard lock(mutex_);
    state_ = State::Dropped;
    discarded = Discarded{frames_.size(), bytes_};
    freed.swap(frames_);
    bytes_ = 0;
    full_since_.reset();
  }
  ready_.notify_one();
  return discarded;
}

asio::awaitable<std::optional<Frame>> FrameQueue::next() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (state_ == State::Dropped) {
        co_return std::nullopt;
      }
      if (!frames_.empty()) {
        co_return take_locked();
      }
      if (state_ == State::Closed) {
        co_return std::nullopt;
      }
    }
    // A signal sent since the check is kept as the Notify's one permit.
    co_await ready_.notified();
  }
}

std::optional<Frame> FrameQueue::try_take() {
  const std::lock_guard lock(mutex_);
  if (state_ == State::Dropped || frames_.empty()) {
    return std::nullopt;
  }
  return take_locked();
}

std::optional<Frame> FrameQueue::take_locked() {
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.size();
  // Room for one more frame would end the refusals only for a moment; a queue that the writer
  // has drained to half is one whose client keeps up again.
  if (full_since_ && bytes_ <= max_bytes_ / 2) {
    full_since_.reset();
  }
  return frame;
}

bool FrameQueue::full_for(runtime::Duration limit, Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  return full_since_ && now - *full_since_ >= limit;
}

std::size_t FrameQueue::frames() const {
  const std::lock_guard lock(mutex_);
  return frames_.size();
}

std::size_t FrameQueue::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

bool FrameQueue::open() const {
  const std::lock_guard lock(mutex_);
  return state_ == State::Open;
}

bool FrameQueue::dropped() const {
  const std::lock_guard lock(mutex_);
  return state_ == State::Dropped;
}

Subscriber::~Subscriber() {
  if (queue_) {
    queue_->close();
  }
}

bool Subscriber::send(const msg::Envelope& envelope) {
  // A client that was let go stays attached to its logs; its frames are not even made.
  if (!queue_->open()) {
    return false;
  }
  auto frame = codec::encode_frame(envelope);
  if (!frame) {
    return false;
  }
  return queue_->offer(std::move(*frame)) == FrameQueue::Offer::Queued;
}

namespace {

using Socket = asio::local::stream_protocol::socket;
using platform::IoError;

IoError io_error(const std::error_code& ec) {
  // asio reports the socket calls' errno values in a category of its own.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::other(ec.message());
}

// Why a writer let its client go.
struct DropReason {
  enum class Kind { Silent, Full, Failed, Unusable };
  Kind kind = Kind::Failed;
  IoError error;  // for Failed and Unusable

  std::string display(runtime::Duration limit) const {
    const std::string ms =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    switch (kind) {
      case Kind::Silent:
        return "accepted nothing for " + ms + " ms";
      case Kind::Full:
        return "queue full for " + ms + " ms";
      case Kind::Unusable:
        return "unusable socket: " + error.display();
      case Kind::Failed:
        break;
    }
    return "write failed: " + error.display();
  }
};

// One write that waits for the socket to take bytes; the caller bounds the wait.
asio::awaitable<std::expected<std::size_t, IoError>> write_when_ready(
    Socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await socket.async_write_some(
      asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(io_error(ec));
  }
  co_return n;
}

// Writes what the socket takes at once; 0 bytes when it would have to wait.
std::expected<std::size_t, IoError> write_now(Socket& socket, std::span<const std::uint8_t> bytes) {
  for (;;) {
    std::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::interrupted) {
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return 0;
    }
    if (ec) {
      return std::unexpected(io_error(ec));
    }
    if (n == 0) {
      // A stream socket takes at least one byte of a non-empty buffer or fails; never spin on it.
      return std::unexpected(IoError::write_zero());
    }
    return n;
  }
}

// Writes the whole frame. Most writes go straight to the socket; only a socket that takes
// nothing is waited for, each time for at most the stall limit. Any failure leaves the frame cut
// short.
asio::awaitable<std::expected<void, DropReason>> send_frame(Socket& socket,
                                                            std::span<const std::uint8_t> frame,
                                                            const FrameQueue& queue,
                                                            runtime::Duration limit) {
  while (!frame.empty()) {
    auto n = write_now(socket, frame);
    if (n && *n == 0) {
      auto waited = co_await runtime::with_timeout(limit, write_when_ready(socket, frame));
      if (!waited) {
        co_return std::unexpected(DropReason{DropReason::Kind::Silent, {}});
      }
      n = std::move(*waited);
    }
    if (!n) {
      co_return std::unexpected(DropReason{DropReason::Kind::Failed, n.error()});
    }
    frame = frame.subspan(*n);
    // A client that takes bytes, but fewer than the host produces, is let go as well.
    if (!frame.empty() && queue.full_for(limit)) {
      co_return std::unexpected(DropReason{DropReason::Kind::Full, {}});
    }
  }
  co_return std::expected<void, DropReason>{};
}

void tell(const SubscriberSettings& settings, const std::string& line) {
  if (settings.notice) {
    settings.notice(line);
    return;
  }
  platform::write_notice(line);
}

// Lets the client go: the queue freed, the socket closed, then the operator told.
// `cut_short` is the frame the writer held, if any.
void drop_client(FrameQueue& queue, Socket& socket, const SubscriberSettings& settings,
                 const DropReason& reason, bool cut_short) {
  const FrameQueue::Discarded discarded = queue.drop();
  std::error_code ignored;
  socket.close(ignored);
  const std::size_t unsent = discarded.frames + (cut_short ? 1 : 0);
  tell(settings, "SUBSCRIBER_DROPPED: " + reason.display(settings.stall_limit) + "; " +
                     std::to_string(unsent) + (unsent == 1 ? " frame" : " frames") + " unsent\n");
}

// Drops the queue however the writer ends, a cancellation included, so that nothing piles up
// for a writer that is gone.
class DropOnExit {
 public:
  explicit DropOnExit(FrameQueue& queue) : queue_(queue) {}
  DropOnExit(const DropOnExit&) = delete;
  DropOnExit& operator=(const DropOnExit&) = delete;
  ~DropOnExit() { (void)queue_.drop(); }

 private:
  FrameQueue& queue_;
};

}  // namespace

asio::awaitable<void> serve_subscriber(std::shared_ptr<FrameQueue> queue,
                                       platform::PipeWriter client, SubscriberSettings settings) {
  const DropOnExit drop_on_exit(*queue);
  Socket socket(co_await asio::this_coro::executor);
  const int fd = client.release();
  std::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (!ec) {
    // Only the first try of each write; the waits are asynchronous whatever this says.
    socket.non_blocking(true, ec);
  }
  if (ec) {
    if (!socket.is_open() && fd >= 0) {
      ::close(fd);
    }
    drop_client(*queue, socket, settings, DropReason{DropReason::Kind::Unusable, io_error(ec)},
                false);
    co_return;
  }
  for (;;) {
    auto frame = co_await queue->next();
    if (!frame) {
      co_return;  // the socket closes with this frame: the client reads the end
    }
    auto sent = co_await send_frame(socket, *frame, *queue, settings.stall_limit);
    if (!sent) {
      drop_client(*queue, socket, settings, sent.error(), true);
      co_return;
    }
    if (queue->full_for(settings.stall_limit)) {
      drop_client(*queue, socket, settings, DropReason{DropReason::Kind::Full, {}}, false);
      co_return;
    }
  }
}

SharedSubscriber start_subscriber(const runtime::Handle& runtime, platform::PipeWriter client,
                                  SubscriberSettings settings) {
  auto queue = std::make_shared<FrameQueue>(settings.queue_bytes);
  (void)runtime.spawn(serve_subscriber(queue, std::move(client), std::move(settings)));
  return std::make_shared<Subscriber>(std::move(queue));
}

}  // namespace qel::frame
