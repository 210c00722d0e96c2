// The streams of a QUIC connection: their buffered state, and the user's send and receive halves.

#include "detail/quic_stream.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "detail/backend.hpp"
#include "detail/quic_connection.hpp"
#include "detail/quic_endpoint.hpp"

namespace qel::transport::detail {

// ---------------------------------------------------------------------------------------------
// Stream state

bool QuicStream::take_received(const std::uint8_t* data, std::size_t len) {
  // Once reading is stopped, incoming bytes are not buffered and false tells the caller they were
  // refused.
  if (reading_stopped_)
    return false;
  received_.deliver(std::span(data, len));
  return true;
}

// Buffered unread bytes are discarded, so `end_state` reports the Reset error at once instead of
// handing out more data.
void QuicStream::reset_by_peer(std::uint64_t code) {
  peer_reset_code_ = code;
  received_.clear();
}

// Returns how many unread bytes were dropped, so `stop_locked` can pass that count to the
// connection's `consumed`.
std::size_t QuicStream::stop_reading() {
  reading_stopped_ = true;
  auto dropped = received_.size();
  received_.clear();
  return dropped;
}

// Copies the bytes into a new buffer owned by a single chunk that starts at offset 0.
void QuicStream::append(std::span<const std::uint8_t> data) {
  append_shared(std::make_shared<const Bytes>(data.begin(), data.end()), 0, data.size());
}

void QuicStream::append_shared(std::shared_ptr<const Bytes> buffer, std::size_t offset,
                               std::size_t size) {
  // A chunk references a slice of a shared buffer, so `write_shared` queues bytes without copying
  // them; `written_offset_` stays the stream offset just past the last queued byte.
  unacknowledged_.push_back(Chunk{std::move(buffer), offset, size});
  written_offset_ += size;
}

// Frees only whole chunks covered by `offset`: with chunks of 100 and 50 bytes from offset 0, an
// acknowledgement up to 120 frees the first chunk only (`acknowledged_offset_` becomes 100) and
// returns true. Any call marks that the peer holds some byte, which `reset` checks.
bool QuicStream::acknowledged_up_to(std::uint64_t offset) {
  peer_has_bytes_ = true;
  bool freed = false;
  while (!unacknowledged_.empty() &&
         acknowledged_offset_ + unacknowledged_.front().size <= offset) {
    acknowledged_offset_ += unacknowledged_.front().size;
    unacknowledged_.pop_front();
    freed = true;
  }
  return freed;
}

// Walks the chunks from `acknowledged_offset_` and fills at most `max` vectors with the bytes past
// `sent_offset_`. With chunks of 100 and 50 and `sent_offset_` 120, the first chunk is skipped and
// the second gives 30 bytes starting 20 bytes in. The finish flag is set only when the walk
// reached `written_offset_`, so it is never set while the vector limit cuts off queued data.
std::size_t QuicStream::unsent(ngtcp2_vec* vec, std::size_t max, bool& with_finish) const {
  std::size_t count = 0;
  std::uint64_t pos = acknowledged_offset_;
  for (auto& chunk : unacknowledged_) {
    if (count == max)
      break;
    std::uint64_t end = pos + chunk.size;
    if (end > sent_offset_) {
      std::size_t skip = sent_offset_ > pos ? static_cast<std::size_t>(sent_offset_ - pos) : 0;
      // `ngtcp2_vec` takes a non-const pointer; the bytes are only read.
      vec[count].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
      vec[count].len = chunk.size - skip;
      ++count;
    }
    pos = end;
  }
  with_finish = finish_requested_ && pos == written_offset_;
  return count;
}

void QuicStream::sent(std::uint64_t n, bool with_finish) {
  sent_offset_ += n;
  // The stream counts as finished only when the finish flag went out together with the last
  // written byte.
  if (with_finish && sent_offset_ == written_offset_)
    finish_sent_ = true;
}

// Truncates the queue at stream offset `keep`. Chunks that start at or past it are erased and a
// chunk that straddles it is shortened: with chunks of 100 and 50 and `keep` 120, the second chunk
// shrinks to 20 bytes and `written_offset_` becomes 120.
void QuicStream::keep_only(std::uint64_t keep) {
  std::uint64_t pos = acknowledged_offset_;
  for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
    if (pos >= keep) {
      it = unacknowledged_.erase(it);
      continue;
    }
    if (pos + it->size > keep)
      it->size = static_cast<std::size_t>(keep - pos);
    pos += it->size;
    ++it;
  }
  written_offset_ = keep;
}

// Drops every queued byte not yet sent and cancels any deferred reset.
void QuicStream::drop_unsent() {
  // What already went out stays until it is acknowledged or the stream is closed: ngtcp2 reads it
  // again when it retransmits a lost packet, even after the stream's sending side was shut.
  reset_deferred_ = false;
  keep_only(sent_offset_);
}

void QuicStream::defer_reset() {
  // At least one byte stays queued even if nothing was sent yet. With `sent_offset_` 0 and 500
  // bytes written, only the first byte remains, so the peer can receive something before learning
  // of the reset.
  keep_only(std::max<std::uint64_t>(sent_offset_, 1));
  reset_deferred_ = true;
}

void QuicStream::shut_by_peer() {
  // Only the peer's STOP_SENDING shuts a stream we did not reset.
  if (!reset_code_)
    stopped_by_peer_ = true;
  // Unsent data is dropped whether or not the stream was already reset.
  drop_unsent();
}

void QuicStream::forgotten(std::optional<std::uint64_t> app_code) {
  // From here `writable_error` fails every write, and `unsent` finds nothing left to offer.
  closed_ = true;
  // ngtcp2 is done with the stream: nothing it was given is read again.
  unacknowledged_.clear();
  acknowledged_offset_ = sent_offset_ = written_offset_;
  // A stream forgotten without a local reset or finish is reported to writers as stopped by the
  // peer, carrying the application code when one is given.
  if (!reset_code_ && !finish_requested_) {
    stopped_by_peer_ = true;
    if (app_code)
      peer_stop_code_ = app_code;
  }
}

// ---------------------------------------------------------------------------------------------
// The user's halves

namespace {

Error closed_stream() {
  return Error{Error::Kind::Closed, "stream already finished"};
}

// The user's sending half. Each operation takes the endpoint lock, checks `writable_error`,
// changes the shared stream, then queues the stream on the connection and calls `write_out`.
class QuicSendStream final : public SendImpl {
 public:
  QuicSendStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicStream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  asio::awaitable<std::expected<void, Error>> write_all(
      std::span<const std::uint8_t> data) override {
    // A null owner makes `write` copy the bytes.
    return write(data, nullptr);
  }

  asio::awaitable<std::expected<void, Error>> write_shared(
      std::shared_ptr<const Bytes> data) override {
    // The span covers the whole shared buffer, so `write` computes a base of 0 and its chunks
    // point into `data` without copying.
    const std::span<const std::uint8_t> all(*data);
    return write(all, std::move(data));
  }

  std::expected<void, Error> finish() override {
    EndpointImpl::Lock lock(connection_->endpoint());
    if (auto e = writable_error(*connection_, *stream_))
      return std::unexpected(*e);
    // After this, `writable_error` reports Closed for every later write or finish.
    stream_->request_finish();
    connection_->queue_send(stream_);
    connection_->write_out();
    return {};
  }

  std::expected<void, Error> reset(std::uint64_t code) override {
    auto& c = *connection_;
    auto& s = *stream_;
    EndpointImpl::Lock lock(c.endpoint());
    if (auto e = c.connection_error())
      return std::unexpected(*e);
    // A stream that was already reset, whose finish was sent, or that is closed cannot be reset.
    if (s.reset_code() || s.finish_sent() || s.closed())
      return std::unexpected(closed_stream());
    s.set_reset_code(code);
    // The reset is deferred only on a stream opened on this side, when something was written, no
    // byte is known to have reached the peer, and the connection still has library state.
    if (s.opened_here(c.is_server()) && !s.peer_has_bytes() && s.has_written() &&
        c.has_library_state()) {
      // Until the peer has some byte of the stream it cannot learn of the reset.
      s.defer_reset();
      c.queue_send(stream_);
      c.write_out();
      // Wakes blocked writers, which now see the reset code and return Closed.
      s.writable()->notify();
      return {};
    }
    c.reset_now(s);
    c.write_out();
    return {};
  }

  std::int64_t id() const override { return stream_->id(); }

  // Dropping the handle finishes the stream implicitly, unless it can no longer be written; errors
  // are ignored.
  void released() override {
    EndpointImpl::Lock lock(connection_->endpoint());
    if (writable_error(*connection_, *stream_))
      return;
    stream_->request_finish();
    connection_->queue_send(stream_);
    connection_->write_out();
  }

 private:
  // Queues `data` as credit allows; its bytes are copied unless `owner` holds them.
  asio::awaitable<std::expected<void, Error>> write(std::span<const std::uint8_t> data,
                                                    std::shared_ptr<const Bytes> owner) {
    // Local shared pointers keep the connection and stream alive across the suspension at
    // `co_await`.
    auto c = connection_;
    auto s = stream_;
    std::size_t done = 0;
    // The offset of `data` inside `owner`, so that each chunk addresses its own bytes of the
    // shared buffer.
    const std::size_t base = owner ? static_cast<std::size_t>(data.data() - owner->data()) : 0;
    const std::uint64_t limit = c->send_buffer_limit();
    for (;;) {
      {
        EndpointImpl::Lock lock(c->endpoint());
        if (auto e = writable_error(*c, *s))
          co_return std::unexpected(*e);
        // Appends at most 64 KiB per chunk until the buffered bytes reach the limit. With a limit
        // of 100000, 90000 buffered and 50000 left, one 10000-byte chunk is queued, and the loop
        // breaks to wait.
        while (done < data.size()) {
          std::uint64_t buffered = s->buffered_bytes();
          if (buffered >= limit)
            break;
          std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>({limit - buffered, data.size() - done, 65536}));
          if (owner)
            s->append_shared(owner, base + done, n);
          else
            s->append(data.subspan(done, n));
          done += n;
        }
        c->queue_send(s);
        c->write_out();
        // The peer's STOP_SENDING may have been met just now: these bytes will never arrive.
        if (s->stopped_by_peer())
          co_return std::unexpected(*writable_error(*c, *s));
        if (done == data.size())
          co_return std::expected<void, Error>{};
      }
      co_await wait_on(s->writable());
    }
  }

  // The checks run in order: the local reset or finish (Closed), then the peer's stop (Stopped,
  // with its code when known), then the connection error, then closed.
  static std::optional<Error> writable_error(const QuicConnection& c, const QuicStream& s) {
    if (s.reset_code() || s.finish_requested())
      return closed_stream();
    if (s.stopped_by_peer()) {
      return Error{Error::Kind::Stopped,
                   s.peer_stop_code()
                       ? "stream stopped by peer: " + std::to_string(*s.peer_stop_code())
                       : std::string("stream stopped by peer")};
    }
    if (auto e = c.connection_error())
      return e;
    if (s.closed())
      return closed_stream();
    return std::nullopt;
  }

  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QuicStream> stream_;
};

// The user's receiving half, sharing the stream and connection objects with the sending half.
class QuicRecvStream final : public RecvImpl {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicStream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> out) override {
    auto c = connection_;
    auto s = stream_;
    for (;;) {
      // Declared outside the locked block so that its destructor also covers the wait, and
      // anything that leaves the frame takes the lent buffer back.
      Lend lend{*c, *s};
      {
        EndpointImpl::Lock lock(c->endpoint());
        if (s->has_readable_bytes()) {
          auto n = s->read_into(out);
          c->consumed(*s, n);
          c->write_out();
          co_return n;
        }
        if (auto e = end_state(*c, *s))
          co_return *e;
        // When nothing is readable, the caller's buffer is lent to the stream so that arriving
        // bytes can be placed in it directly.
        lend.active = s->lend(out);
      }
      // A failed wait is held until the lent buffer is reclaimed, so the stream never keeps the
      // pointer.
      std::exception_ptr interrupted;
      try {
        co_await wait_on(s->readable());
      } catch (...) {
        interrupted = std::current_exception();
      }
      if (lend.active) {
        EndpointImpl::Lock lock(c->endpoint());
        // Cleared before the reclaim so that the destructor of `Lend` does not reclaim a second
        // time.
        lend.active = false;
        const std::size_t n = s->reclaim();
        if (n > 0) {
          c->consumed(*s, n);
          c->write_out();
          // Bytes already in the caller's buffer are returned even to a cancelled read: they
          // have left the stream. A reset or a stop discards them like any unread bytes.
          if (!s->peer_reset_code() && !s->reading_stopped())
            co_return n;
        }
      }
      // If the wait ended normally, or the bytes were discarded, the loop retries: `end_state`
      // then reports the reset or stop.
      if (interrupted)
        std::rethrow_exception(interrupted);
    }
  }

  // Lends no buffer: it returns an owned buffer of at most `max` bytes, and nullopt at the end of
  // the stream.
  asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(std::size_t max) override {
    auto c = connection_;
    auto s = stream_;
    for (;;) {
      {
        EndpointImpl::Lock lock(c->endpoint());
        if (s->has_readable_bytes()) {
          auto out = s->read_chunk(max);
          c->consumed(*s, out.size());
          c->write_out();
          co_return std::optional<Bytes>(std::move(out));
        }
        if (auto e = end_state(*c, *s)) {
          // A value of 0 from `end_state` means the finish arrived, and it becomes the empty
          // optional.
          if (!*e)
            co_return std::unexpected(e->error());
          co_return std::optional<Bytes>();
        }
      }
      co_await wait_on(s->readable());
    }
  }

  std::expected<void, Error> stop(std::uint64_t code) override {
    EndpointImpl::Lock lock(connection_->endpoint());
    return stop_locked(code);
  }

  std::int64_t id() const override { return stream_->id(); }

  void released() override {
    EndpointImpl::Lock lock(connection_->endpoint());
    const auto& s = *stream_;
    // The read side is stopped with code 0 unless it has already ended: stopped, reset by the
    // peer, or read fully through the finish.
    if (s.reading_stopped() || s.peer_reset_code() || (s.fin_received() && s.unread_bytes() == 0))
      return;
    (void)stop_locked(0);
  }

 private:
  std::expected<void, Error> stop_locked(std::uint64_t code) {
    // A second stop fails instead of repeating the shutdown.
    if (stream_->reading_stopped())
      return std::unexpected(Error{Error::Kind::Closed, "stream already stopped"});
    connection_->consumed(*stream_, stream_->stop_reading());
    connection_->shutdown_read(*stream_, code);
    connection_->write_out();
    // Wakes waiting readers, which then get the "stream stopped" error from `end_state`.
    stream_->readable()->notify();
    return {};
  }

  // A reader's buffer lent to the stream while it waits. Taken back when the wait ends, and also
  // when the waiting frame is destroyed without resuming (its context shut down), so that the
  // stream never keeps a pointer into a buffer that is gone.
  struct Lend {
    QuicConnection& connection;
    QuicStream& stream;
    bool active = false;
    ~Lend() {
      if (active) {
        EndpointImpl::Lock lock(connection.endpoint());
        stream.reclaim();
      }
    }
  };

  // With nothing buffered: 0 at the end, an error, or nullopt to wait.
  static std::optional<std::expected<std::size_t, Error>> end_state(const QuicConnection& c,
                                                                    const QuicStream& s) {
    // A peer reset wins over everything, and a received finish wins over a connection error, so a
    // fully delivered stream still ends cleanly.
    if (s.peer_reset_code()) {
      return std::unexpected(Error{
          Error::Kind::Reset, "stream reset by peer: " + std::to_string(*s.peer_reset_code())});
    }
    if (s.reading_stopped())
      return std::unexpected(Error{Error::Kind::Closed, "stream stopped"});
    if (s.fin_received())
      return std::size_t{0};
    if (auto e = c.connection_error())
      return std::unexpected(*e);
    return std::nullopt;
  }

  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QuicStream> stream_;
};

}  // namespace

std::pair<SendStream, RecvStream> make_stream_handles(
    const std::shared_ptr<QuicConnection>& connection, const std::shared_ptr<QuicStream>& stream) {
  // Both halves refer to the same connection and stream, and each one's `released` acts on its own
  // direction only.
  return {SendStream(std::make_shared<QuicSendStream>(connection, stream)),
          RecvStream(std::make_shared<QuicRecvStream>(connection, stream))};
}

}  // namespace qel::transport::detail
