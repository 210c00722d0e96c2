#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/transport/addr.hpp"
#include "qel/transport/error.hpp"

namespace qel::transport {

namespace detail {
class SendImpl;
class RecvImpl;
}  // namespace detail

// The sending half of a bidirectional stream. A shared handle: copies refer to the same stream.
// Releasing the last handle finishes the stream if it was neither finished nor reset.
//
// Every asynchronous operation honours the cancellation slot of its completion (a timeout or an
// abort of the calling task): it then completes promptly with an error and leaves the stream
// usable, though an interrupted write_all may have sent a prefix of its buffer.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::SendImpl> impl);

  // Sends all of `data`, waiting for flow-control credit as needed. Completes once every byte is
  // queued in the transport (not when the peer has read it). Errors: Closed (already finished or
  // reset), Stopped (the peer stopped reading), ConnectionLost.
  asio::awaitable<std::expected<void, Error>> write_all(std::span<const std::uint8_t> data);
  // As write_all, without copying: the stream keeps a reference to `data` until the peer has
  // acknowledged its bytes, so one buffer can go to many streams (a null one writes nothing).
  // The bytes must not change meanwhile.
  asio::awaitable<std::expected<void, Error>> write_shared(std::shared_ptr<const Bytes> data);
  // Ends the stream after the bytes written so far. Errors: Closed (finished twice or reset),
  // ConnectionLost.
  std::expected<void, Error> finish();
  // Abandons the stream: unsent bytes are dropped and the peer's reads fail with Reset.
  std::expected<void, Error> reset(std::uint64_t app_code);
  // The stream's id on its connection (QUIC stream id for the QUIC backend).
  std::int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  std::shared_ptr<detail::SendImpl> impl_;
};

// The receiving half of a bidirectional stream. A shared handle. Releasing the last handle before
// the end of the stream asks the peer to stop sending (code 0).
class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::RecvImpl> impl);

  // Fills `out` completely. Errors: FinishedEarly ("early eof") when the stream ends first, Reset,
  // ConnectionLost.
  asio::awaitable<std::expected<void, Error>> read_exact(std::span<std::uint8_t> out);
  // The next bytes of the stream in order, copied into `out` (at most out.size()), waiting until
  // some arrive; 0 once the stream has ended (or when `out` is empty). The path for bulk readers:
  // it allocates nothing and copies each byte once. Errors: Reset, ConnectionLost.
  asio::awaitable<std::expected<std::size_t, Error>> read_some(std::span<std::uint8_t> out);
  // The next bytes of the stream in order, at most `max` (max > 0), waiting until some arrive;
  // nullopt once the stream has ended. Errors: Reset, ConnectionLost.
  asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(std::size_t max);
  // Everything up to the end of the stream. Error TooLong as soon as more than `limit` bytes
  // arrive (the stream is then stopped); Reset, ConnectionLost.
  asio::awaitable<std::expected<Bytes, Error>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending; later reads fail with Closed.
  std::expected<void, Error> stop(std::uint64_t app_code);
  std::int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  std::shared_ptr<detail::RecvImpl> impl_;
};

}  // namespace qel::transport
