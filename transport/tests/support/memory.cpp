/*
 * An in-memory transport: each Pipe holds one direction of bytes under its own mutex, PipeSend and
 * PipeRecv expose a pipe as the writing and reading halves, and MemConn gives each of two sides a
 * view of one shared MemShared. open_bi builds two pipes, one per direction, queues the peer's
 * halves in the peer's incoming deque and returns its own, which accept_bi later pops. Coroutines
 * park on Waiters; each method changes state under a lock and calls notify only after releasing
 * it. close marks both sides closed, passes the reasons to every live pipe, drops unaccepted
 * streams and wakes every waiter.
 */
#include "qel/transport/memory.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "detail/backend.hpp"
#include "detail/waiter.hpp"

namespace qel::transport {

namespace {

using detail::Waiter;

// One direction of bytes. Written bytes stay readable after a connection close, so that what was
// sent before a close is never lost in memory; a reset discards them.
struct Pipe {
  // The window is clamped to at least 1: with 0, the room computed in write_all would stay 0 and a
  // write would wait forever.
  Pipe(std::size_t w, std::int64_t stream_id, int writer_side)
      : window(std::max<std::size_t>(w, 1)), id(stream_id), writer(writer_side) {}

  std::mutex m;
  const std::size_t window;
  const std::int64_t id;
  // Index 0 or 1 into MemShared::closed; close uses it to pick which side's reason each end of
  // this pipe sees.
  const int writer;  // which side of a connection writes it
  Bytes buf;
  // Offset of the first unread byte in buf; consumed bytes stay in front of it until consumed()
  // clears or compacts the buffer.
  std::size_t head = 0;
  bool finished = false;
  // reset sets this without finished, so a reader sees the reset error rather than a clean end.
  bool writer_done = false;  // finished or reset by the writer
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  bool reader_gone = false;
  std::optional<CloseReason> lost_writer;  // the connection closed: the writer's view
  std::optional<CloseReason> lost_reader;
  std::shared_ptr<Waiter> readable = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> writable = std::make_shared<Waiter>();

  std::size_t unread() const { return buf.size() - head; }
  // Compacts only when everything is read, or when head passes 64 KiB and covers more than half
  // the buffer. Example: 100 KiB buffered, head at 70 KiB: 70 > 64 and 140 > 100, so the first 70
  // KiB are erased, leaving 30 KiB at head 0.
  void consumed(std::size_t n) {
    head += n;
    if (head == buf.size()) {
      buf.clear();
      head = 0;
    } else if (head > 64 * 1024 && head * 2 > buf.size()) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  // The first loss recorded wins, so a later close cannot overwrite it; both waiters are woken so
  // parked readers and writers see it.
  void lose(const CloseReason& writer_view, const CloseReason& reader_view) {
    {
      std::lock_guard lock(m);
      if (!lost_writer)
        lost_writer = writer_view;
      if (!lost_reader)
        lost_reader = reader_view;
    }
    readable->notify();
    writable->notify();
  }
};

class PipeSend final : public detail::SendImpl {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}

  // The pipe holds bytes in one buffer of its own, so they are copied all the same.
  asio::awaitable<std::expected<void, Error>> write_shared(
      std::shared_ptr<const Bytes> data) override {
    // Goes through write_all, so the bytes are appended to the pipe's buffer like any other write.
    co_return co_await write_all(*data);
  }

  asio::awaitable<std::expected<void, Error>> write_all(
      std::span<const std::uint8_t> data) override {
    // The local shared_ptr keeps the pipe alive in the coroutine frame across each wait.
    auto p = p_;
    std::size_t sent = 0;
    for (;;) {
      {
        std::lock_guard lock(p->m);
        // Checked again on every round, so a stop or close during a long write ends it with that
        // error even after part of the data was appended.
        if (auto e = writable_error(*p))
          co_return std::unexpected(*e);
        if (sent == data.size())
          co_return std::expected<void, Error>{};
        // Example: window 64 KiB with 60 KiB unread gives room 4 KiB; a 10 KiB write appends 4
        // KiB, wakes the reader and waits on writable until reads free more room.
        std::size_t room = p->unread() < p->window ? p->window - p->unread() : 0;
        std::size_t n = std::min(room, data.size() - sent);
        if (n > 0) {
          p->buf.insert(p->buf.end(), data.begin() + static_cast<std::ptrdiff_t>(sent),
                        data.begin() + static_cast<std::ptrdiff_t>(sent + n));
          sent += n;
        }
      }
      p->readable->notify();
      if (sent == data.size())
        co_return std::expected<void, Error>{};
      co_await detail::wait_on(p->writable);
    }
  }

  // Fails if the stream was already finished or reset, stopped by the reader, or lost with its
  // connection.
  std::expected<void, Error> finish() override {
    {
      std::lock_guard lock(p_->m);
      if (auto e = writable_error(*p_))
        return std::unexpected(*e);
      p_->finished = true;
      p_->writer_done = true;
    }
    p_->readable->notify();
    return {};
  }

  // A reset is allowed after a stop, but not after finish or another reset. Unread bytes are
  // discarded, so the reader reports the reset at once instead of draining data first.
  std::expected<void, Error> reset(std::uint64_t code) override {
    {
      std::lock_guard lock(p_->m);
      if (p_->lost_writer)
        return std::unexpected(detail::connection_lost(*p_->lost_writer));
      if (p_->writer_done)
        return std::unexpected(Error{Error::Kind::Closed, "stream already finished"});
      p_->reset_code = code;
      p_->writer_done = true;
      p_->buf.clear();
      p_->head = 0;
    }
    p_->readable->notify();
    return {};
  }

  std::int64_t id() const override { return p_->id; }

  // Dropping a send half that was neither finished nor reset finishes it, so the reader gets a
  // clean end; after a connection loss the loss stands.
  void released() override {
    bool notify = false;
    {
      std::lock_guard lock(p_->m);
      if (!p_->writer_done && !p_->lost_writer) {
        p_->finished = true;
        p_->writer_done = true;
        notify = true;
      }
    }
    if (notify)
      p_->readable->notify();
  }

 private:
  // writer_done is checked first, so a finished or reset stream reports Closed even if the reader
  // stopped it later.
  static std::optional<Error> writable_error(const Pipe& p) {
    if (p.writer_done)
      return Error{Error::Kind::Closed, "stream already finished"};
    if (p.stop_code) {
      return Error{Error::Kind::Stopped, "stream stopped by peer: " + std::to_string(*p.stop_code)};
    }
    if (p.lost_writer)
      return detail::connection_lost(*p.lost_writer);
    return std::nullopt;
  }
  std::shared_ptr<Pipe> p_;
};

class PipeRecv final : public detail::RecvImpl {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}

  asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> out) override {
    // Buffered bytes are returned before any end or error state, so data written before a finish,
    // close or loss stays readable. Only a read that took bytes wakes the writer.
    auto p = p_;
    for (;;) {
      std::optional<std::expected<std::size_t, Error>> result;
      {
        std::lock_guard lock(p->m);
        if (p->unread() > 0) {
          std::size_t n = std::min(out.size(), p->unread());
          std::memcpy(out.data(), p->buf.data() + p->head, n);
          p->consumed(n);
          result = n;
        } else if (auto e = readable_state(*p)) {
          result = *e;
        }
      }
      if (result) {
        if (*result && **result > 0)
          p->writable->notify();
        co_return *result;
      }
      co_await detail::wait_on(p->readable);
    }
  }

  asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(std::size_t max) override {
    auto p = p_;
    for (;;) {
      std::optional<std::expected<std::optional<Bytes>, Error>> result;
      {
        std::lock_guard lock(p->m);
        if (p->unread() > 0) {
          std::size_t n = std::min(max, p->unread());
          auto first = p->buf.begin() + static_cast<std::ptrdiff_t>(p->head);
          result = std::optional<Bytes>(Bytes(first, first + static_cast<std::ptrdiff_t>(n)));
          p->consumed(n);
        } else if (auto e = readable_state(*p)) {
          // A value here is always 0, the end of the stream, which read_chunk reports as an empty
          // optional; errors pass through.
          if (*e) {
            result = std::optional<Bytes>();
          } else {
            result = std::unexpected(e->error());
          }
        }
      }
      if (result) {
        if (*result && **result)
          p->writable->notify();
        co_return *result;
      }
      co_await detail::wait_on(p->readable);
    }
  }

  // A second stop fails. The stop code is kept only while the stream is unfinished or still has
  // unread bytes, and that code makes later writes fail with Stopped. The buffer is dropped, so
  // later reads report "stream stopped".
  std::expected<void, Error> stop(std::uint64_t code) override {
    {
      std::lock_guard lock(p_->m);
      if (p_->reader_gone)
        return std::unexpected(Error{Error::Kind::Closed, "stream already stopped"});
      p_->reader_gone = true;
      if (!p_->finished || p_->unread() > 0)
        p_->stop_code = code;
      p_->buf.clear();
      p_->head = 0;
    }
    p_->writable->notify();
    p_->readable->notify();
    return {};
  }

  std::int64_t id() const override { return p_->id; }

  // Dropping a receive half that was not stopped stops it with code 0, which unblocks a writer
  // waiting for room.
  void released() override {
    bool was_gone;
    {
      std::lock_guard lock(p_->m);
      was_gone = p_->reader_gone;
    }
    if (!was_gone)
      (void)stop(0);
  }

 private:
  // With nothing buffered: 0 for the end of the stream, an error, or nullopt to wait.
  static std::optional<std::expected<std::size_t, Error>> readable_state(const Pipe& p) {
    if (p.reset_code) {
      return std::unexpected(
          Error{Error::Kind::Reset, "stream reset by peer: " + std::to_string(*p.reset_code)});
    }
    if (p.reader_gone)
      return std::unexpected(Error{Error::Kind::Closed, "stream stopped"});
    if (p.finished)
      return std::size_t{0};
    if (p.lost_reader)
      return std::unexpected(detail::connection_lost(*p.lost_reader));
    return std::nullopt;
  }
  std::shared_ptr<Pipe> p_;
};

// open_bi waits once this many streams opened toward the peer sit unaccepted in its incoming
// deque.
constexpr std::size_t kMaxPendingStreams = 128;

struct MemShared {
  std::mutex m;
  std::size_t window = 64 * 1024;
  Bytes alpn;
  // Indexed by side: closed[i] is side i's close reason, and incoming[i] holds streams waiting for
  // side i's accept_bi.
  std::optional<CloseReason> closed[2];
  std::deque<std::pair<SendStream, RecvStream>> incoming[2];
  // Weak, so close can reach every live pipe without keeping dropped streams alive; expired
  // entries are skipped.
  std::vector<std::weak_ptr<Pipe>> pipes;
  // Side 0 opens streams 0, 4, 8, ... and side 1 opens 1, 5, 9, ..., since open_bi steps by 4.
  std::int64_t next_stream[2] = {0, 1};
  std::shared_ptr<Waiter> accept_w[2] = {std::make_shared<Waiter>(), std::make_shared<Waiter>()};
  std::shared_ptr<Waiter> open_w[2] = {std::make_shared<Waiter>(), std::make_shared<Waiter>()};
  std::shared_ptr<Waiter> closed_w[2] = {std::make_shared<Waiter>(), std::make_shared<Waiter>()};
};

class MemConn final : public detail::ConnImpl {
 public:
  MemConn(std::shared_ptr<MemShared> s, int side, const EndpointId& remote)
      : s_(std::move(s)), side_(side), remote_(remote), stable_(detail::next_stable_id()) {}

  EndpointId remote_id() const override { return remote_; }
  Bytes alpn() const override { return s_->alpn; }
  std::vector<PathInfo> paths() const override { return {}; }

  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi() override {
    auto s = s_;
    const int me = side_;
    const int peer = 1 - side_;
    for (;;) {
      std::optional<std::pair<SendStream, RecvStream>> mine;
      {
        std::unique_lock lock(s->m);
        if (s->closed[me])
          co_return std::unexpected(detail::connection_lost(*s->closed[me]));
        if (s->incoming[peer].size() < kMaxPendingStreams) {
          std::int64_t id = s->next_stream[me];
          s->next_stream[me] += 4;
          // out carries bytes from this side to the peer and back the reverse; both share the
          // stream id, and each side gets one pipe's sender and the other's receiver.
          auto out = std::make_shared<Pipe>(s->window, id, me);
          auto back = std::make_shared<Pipe>(s->window, id, peer);
          s->pipes.push_back(out);
          s->pipes.push_back(back);
          s->incoming[peer].emplace_back(SendStream(std::make_shared<PipeSend>(back)),
                                         RecvStream(std::make_shared<PipeRecv>(out)));
          mine.emplace(SendStream(std::make_shared<PipeSend>(out)),
                       RecvStream(std::make_shared<PipeRecv>(back)));
        }
      }
      if (mine) {
        // Wakes the peer's accept_bi; accept_bi in turn wakes this side's open_w after it pops a
        // stream.
        s->accept_w[peer]->notify();
        co_return std::move(*mine);
      }
      co_await detail::wait_on(s->open_w[me]);
    }
  }

  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi() override {
    auto s = s_;
    const int me = side_;
    const int peer = 1 - side_;
    for (;;) {
      std::optional<std::pair<SendStream, RecvStream>> got;
      {
        std::lock_guard lock(s->m);
        if (s->closed[me])
          co_return std::unexpected(detail::connection_lost(*s->closed[me]));
        if (!s->incoming[me].empty()) {
          got = std::move(s->incoming[me].front());
          s->incoming[me].pop_front();
        }
      }
      if (got) {
        s->open_w[peer]->notify();
        co_return std::move(*got);
      }
      co_await detail::wait_on(s->accept_w[me]);
    }
  }

  // Closing is once per side. The closer records LocallyClosed and the peer, unless it already
  // closed, ApplicationClosed with the same code and reason. Unaccepted streams are moved into
  // local deques, so they are destroyed after the lock is released.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    const int me = side_;
    const int peer = 1 - side_;
    std::vector<std::shared_ptr<Pipe>> pipes;
    std::deque<std::pair<SendStream, RecvStream>> dropped[2];
    {
      std::lock_guard lock(s_->m);
      if (s_->closed[me])
        return;
      Bytes r(reason.begin(), reason.end());
      s_->closed[me] = CloseReason{CloseReason::Kind::LocallyClosed, code, r, {}};
      if (!s_->closed[peer]) {
        s_->closed[peer] = CloseReason{CloseReason::Kind::ApplicationClosed, code, r, {}};
      }
      for (auto& w : s_->pipes) {
        if (auto p = w.lock())
          pipes.push_back(std::move(p));
      }
      s_->pipes.clear();
      dropped[0].swap(s_->incoming[0]);
      dropped[1].swap(s_->incoming[1]);
    }
    for (auto& p : pipes)
      p->lose(*s_->closed[p->writer], *s_->closed[1 - p->writer]);
    for (int i = 0; i < 2; ++i) {
      s_->accept_w[i]->notify();
      s_->open_w[i]->notify();
      s_->closed_w[i]->notify();
    }
  }

  asio::awaitable<CloseReason> closed() override {
    auto s = s_;
    const int me = side_;
    for (;;) {
      {
        std::lock_guard lock(s->m);
        if (s->closed[me])
          co_return *s->closed[me];
      }
      co_await detail::wait_on(s->closed_w[me]);
    }
  }

  // Empty until either side closes, since close sets both entries.
  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lock(s_->m);
    return s_->closed[side_];
  }

  std::uint64_t stable_id() const override { return stable_; }
  // Dropping a connection handle closes it with code 0 and an empty reason.
  void released() override { close(0, {}); }

 private:
  std::shared_ptr<MemShared> s_;
  int side_;
  EndpointId remote_;
  std::uint64_t stable_;
};

}  // namespace

// A lone pipe not registered with any connection: lose never reaches it, so it ends only by
// finish, reset, stop or a released half.
std::pair<SendStream, RecvStream> memory_pipe(std::size_t window) {
  auto p = std::make_shared<Pipe>(window, 0, 0);
  return {SendStream(std::make_shared<PipeSend>(p)), RecvStream(std::make_shared<PipeRecv>(p))};
}

std::pair<Connection, Connection> memory_connection_pair(const EndpointId& a, const EndpointId& b,
                                                         Bytes alpn, std::size_t stream_window) {
  auto s = std::make_shared<MemShared>();
  s->window = stream_window;
  s->alpn = std::move(alpn);
  // Side 0 is a's view, so its remote is b; side 1 is b's, with remote a.
  return {Connection(std::make_shared<MemConn>(s, 0, b)),
          Connection(std::make_shared<MemConn>(s, 1, a))};
}

}  // namespace qel::transport
