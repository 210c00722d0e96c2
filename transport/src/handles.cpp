/*
 * Implements the user-facing stream and connection handles over shared implementation objects,
 * along with close-reason formatting and process-wide ids. A handle built from a null
 * implementation holds none. Every call on such a handle checks for that first: a stream operation
 * fails with Closed "no stream", a connection operation fails with Closed "no connection", and
 * accessors fall back to -1, 0 or empty values. read_exact and read_to_end are built here as loops
 * over the implementation's read_some and read_chunk.
 */
#include <atomic>

#include "detail/backend.hpp"

namespace qel::transport {

namespace detail {

// Returns ids from 1 upward, one per call, and they are distinct across threads. Relaxed ordering
// is enough because the counter publishes no other data.
std::uint64_t next_stable_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Only a close chosen by the peer's application yields a code and reason for the user. Timeouts,
// transport errors, resets and local closes yield none.
std::optional<PeerClose> peer_close_of(const CloseReason& reason) {
  if (reason.kind != CloseReason::Kind::ApplicationClosed) {
    return std::nullopt;
  }
  return PeerClose{reason.code, reason.reason};
}

// The text follows display(), for example "connection lost: closed by peer: 7 (bye)". The peer's
// code and reason are attached only for an application close.
Error connection_lost(const CloseReason& reason) {
  return Error{Error::Kind::ConnectionLost, "connection lost: " + reason.display(),
               peer_close_of(reason)};
}

}  // namespace detail

namespace {

Error no_stream() {
  return Error{Error::Kind::Closed, "no stream"};
}

// Keeps printable ASCII and turns every other byte into '?', so a reason always prints as one line
// of plain text. The bytes 'o', 'k', 0x0a give "ok?".
std::string reason_text(const Bytes& reason) {
  std::string out;
  for (auto b : reason) {
    out += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '?';
  }
  return out;
}

}  // namespace

// The reason goes in parentheses only when it is non-empty. Code 7 with "bye" gives "closed by
// peer: 7 (bye)", and code 0 with no reason gives "closed by peer: 0".
std::string CloseReason::display() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return "closed by peer: " + std::to_string(code) +
             (reason.empty() ? "" : " (" + reason_text(reason) + ")");
    case Kind::LocallyClosed:
      return "closed locally: " + std::to_string(code) +
             (reason.empty() ? "" : " (" + reason_text(reason) + ")");
    case Kind::TimedOut:
      return "timed out";
    case Kind::TransportError:
      return "transport error: " + text;
    case Kind::Reset:
      return "reset by peer";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

// Unlike display(), this always prints the reason field, even when it is empty.
std::string CloseReason::debug() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return "ApplicationClosed { code: " + std::to_string(code) + ", reason: \"" +
             reason_text(reason) + "\" }";
    case Kind::LocallyClosed:
      return "LocallyClosed { code: " + std::to_string(code) + ", reason: \"" +
             reason_text(reason) + "\" }";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::TransportError:
      return "TransportError(\"" + text + "\")";
    case Kind::Reset:
      return "Reset";
    case Kind::EndpointClosed:
      return "EndpointClosed";
  }
  return "Closed";
}

// The asynchronous operations of the handles below are plain functions that hand a copy of the
// implementation to a coroutine: the coroutine starts later (when it is awaited or spawned) and
// must not reach back into a handle the caller may have dropped or moved by then.

namespace {

asio::awaitable<std::expected<void, Error>> write_all_on(std::shared_ptr<detail::SendImpl> impl,
                                                         std::span<const std::uint8_t> data) {
  if (!impl)
    co_return std::unexpected(no_stream());
  co_return co_await impl->write_all(data);
}

asio::awaitable<std::expected<void, Error>> write_shared_on(std::shared_ptr<detail::SendImpl> impl,
                                                            std::shared_ptr<const Bytes> data) {
  if (!impl)
    co_return std::unexpected(no_stream());
  // A null buffer is written as zero bytes.
  if (!data)
    co_return co_await impl->write_all({});
  co_return co_await impl->write_shared(std::move(data));
}

asio::awaitable<std::expected<void, Error>> read_exact_on(std::shared_ptr<detail::RecvImpl> impl,
                                                          std::span<std::uint8_t> out) {
  if (!impl)
    co_return std::unexpected(no_stream());
  // Calls read_some on the unfilled tail until out is full. A read of 0 on a non-empty tail means
  // the stream ended first. For a 10-byte out, reads of 6 and then 0 give FinishedEarly, with the
  // 6 bytes left in out.
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await impl->read_some(out.subspan(got));
    if (!n)
      co_return std::unexpected(n.error());
    if (*n == 0) {
      co_return std::unexpected(Error{Error::Kind::FinishedEarly, "early eof"});
    }
    got += *n;
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::size_t, Error>> read_some_on(
    std::shared_ptr<detail::RecvImpl> impl, std::span<std::uint8_t> out) {
  if (!impl)
    co_return std::unexpected(no_stream());
  // An empty buffer succeeds with 0 at once, without consulting the stream.
  if (out.empty())
    co_return std::size_t{0};
  co_return co_await impl->read_some(out);
}

asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk_on(
    std::shared_ptr<detail::RecvImpl> impl, std::size_t max) {
  if (!impl)
    co_return std::unexpected(no_stream());
  // max 0 gives an empty chunk rather than nullopt, so it is never taken as end of stream.
  if (max == 0)
    co_return std::optional<Bytes>(Bytes{});
  co_return co_await impl->read_chunk(max);
}

asio::awaitable<std::expected<Bytes, Error>> read_to_end_on(std::shared_ptr<detail::RecvImpl> impl,
                                                            std::size_t limit) {
  if (!impl)
    co_return std::unexpected(no_stream());
  Bytes all;
  for (;;) {
    // Ask for one byte more than the room left, so an over-long stream is noticed without
    // buffering more than limit + 1 bytes.
    std::size_t room = limit - all.size();
    // With limit 10 and 7 bytes held, room is 3 and up to 4 bytes are asked for. A 4-byte chunk
    // then means TooLong. When limit is SIZE_MAX and nothing is held, room + 1 would wrap to 0, so
    // room is passed as it is.
    auto chunk = co_await impl->read_chunk(room == SIZE_MAX ? room : room + 1);
    if (!chunk)
      co_return std::unexpected(chunk.error());
    // End of stream: returns everything collected, which may be empty.
    if (!*chunk)
      co_return all;
    if ((*chunk)->size() > room) {
      (void)impl->stop(0);
      co_return std::unexpected(
          Error{Error::Kind::TooLong, "stream longer than " + std::to_string(limit) + " bytes"});
    }
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

Error no_connection() {
  return Error{Error::Kind::Closed, "no connection"};
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi_on(
    std::shared_ptr<detail::ConnImpl> impl) {
  if (!impl)
    co_return std::unexpected(no_connection());
  co_return co_await impl->open_bi();
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi_on(
    std::shared_ptr<detail::ConnImpl> impl) {
  if (!impl)
    co_return std::unexpected(no_connection());
  co_return co_await impl->accept_bi();
}

asio::awaitable<CloseReason> closed_on(std::shared_ptr<detail::ConnImpl> impl) {
  // A missing connection reports a local close with code 0 and no reason.
  if (!impl)
    co_return CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, {}};
  co_return co_await impl->closed();
}

}  // namespace

// A null implementation leaves the handle empty; it is never passed to user_handle.
SendStream::SendStream(std::shared_ptr<detail::SendImpl> impl)
    : impl_(impl ? detail::user_handle(std::move(impl)) : nullptr) {}

asio::awaitable<std::expected<void, Error>> SendStream::write_all(
    std::span<const std::uint8_t> data) {
  return write_all_on(impl_, data);
}

asio::awaitable<std::expected<void, Error>> SendStream::write_shared(
    std::shared_ptr<const Bytes> data) {
  return write_shared_on(impl_, std::move(data));
}

std::expected<void, Error> SendStream::finish() {
  if (!impl_)
    return std::unexpected(no_stream());
  return impl_->finish();
}

std::expected<void, Error> SendStream::reset(std::uint64_t app_code) {
  if (!impl_)
    return std::unexpected(no_stream());
  return impl_->reset(app_code);
}

std::int64_t SendStream::id() const {
  return impl_ ? impl_->id() : -1;
}

RecvStream::RecvStream(std::shared_ptr<detail::RecvImpl> impl)
    : impl_(impl ? detail::user_handle(std::move(impl)) : nullptr) {}

asio::awaitable<std::expected<void, Error>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  return read_exact_on(impl_, out);
}

asio::awaitable<std::expected<std::size_t, Error>> RecvStream::read_some(
    std::span<std::uint8_t> out) {
  return read_some_on(impl_, out);
}

asio::awaitable<std::expected<std::optional<Bytes>, Error>> RecvStream::read_chunk(
    std::size_t max) {
  return read_chunk_on(impl_, max);
}

asio::awaitable<std::expected<Bytes, Error>> RecvStream::read_to_end(std::size_t limit) {
  return read_to_end_on(impl_, limit);
}

std::expected<void, Error> RecvStream::stop(std::uint64_t app_code) {
  if (!impl_)
    return std::unexpected(no_stream());
  return impl_->stop(app_code);
}

std::int64_t RecvStream::id() const {
  return impl_ ? impl_->id() : -1;
}

Connection::Connection(std::shared_ptr<detail::ConnImpl> impl)
    : impl_(impl ? detail::user_handle(std::move(impl)) : nullptr) {}

EndpointId Connection::remote_id() const {
  return impl_ ? impl_->remote_id() : EndpointId{};
}
Bytes Connection::alpn() const {
  return impl_ ? impl_->alpn() : Bytes{};
}
std::vector<PathInfo> Connection::paths() const {
  return impl_ ? impl_->paths() : std::vector<PathInfo>{};
}

// The peer's id plus the remote address of each path marked held. Paths not held are left out.
EndpointAddr Connection::remote_addr() const {
  EndpointAddr out(remote_id());
  for (auto& p : paths()) {
    if (p.held)
      out.add(p.remote);
  }
  return out;
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> Connection::open_bi() {
  return open_bi_on(impl_);
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> Connection::accept_bi() {
  return accept_bi_on(impl_);
}

void Connection::close(std::uint64_t app_code, std::span<const std::uint8_t> reason) {
  if (impl_)
    impl_->close(app_code, reason);
}

asio::awaitable<CloseReason> Connection::closed() {
  return closed_on(impl_);
}

std::optional<CloseReason> Connection::close_reason() const {
  return impl_ ? impl_->close_reason() : std::nullopt;
}

std::uint64_t Connection::stable_id() const {
  return impl_ ? impl_->stable_id() : 0;
}

}  // namespace qel::transport
