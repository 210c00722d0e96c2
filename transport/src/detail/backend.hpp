#pragma once

// The seam between the user handles and the two backends (in-memory, QUIC).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/transport/connection.hpp"
#include "qel/transport/error.hpp"
#include "qel/transport/stream.hpp"

namespace qel::transport::detail {

class SendImpl {
 public:
  virtual ~SendImpl() = default;
  virtual asio::awaitable<std::expected<void, Error>> write_all(
      std::span<const std::uint8_t> data) = 0;
  // As write_all, keeping `data` (never null) instead of a copy where the backend can.
  virtual asio::awaitable<std::expected<void, Error>> write_shared(
      std::shared_ptr<const Bytes> data) = 0;
  virtual std::expected<void, Error> finish() = 0;
  virtual std::expected<void, Error> reset(std::uint64_t app_code) = 0;
  virtual std::int64_t id() const = 0;
  // The last user handle went away.
  virtual void released() = 0;
};

class RecvImpl {
 public:
  virtual ~RecvImpl() = default;
  // Up to out.size() bytes (out non-empty); 0 means the stream ended.
  virtual asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> out) = 0;
  // Up to `max` bytes as they are buffered (max > 0); nullopt means the stream ended.
  virtual asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(
      std::size_t max) = 0;
  virtual std::expected<void, Error> stop(std::uint64_t app_code) = 0;
  virtual std::int64_t id() const = 0;
  virtual void released() = 0;
};

class ConnImpl {
 public:
  virtual ~ConnImpl() = default;
  virtual EndpointId remote_id() const = 0;
  virtual Bytes alpn() const = 0;
  virtual std::vector<PathInfo> paths() const = 0;
  virtual asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi() = 0;
  virtual asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi() = 0;
  virtual void close(std::uint64_t app_code, std::span<const std::uint8_t> reason) = 0;
  virtual asio::awaitable<CloseReason> closed() = 0;
  virtual std::optional<CloseReason> close_reason() const = 0;
  virtual std::uint64_t stable_id() const = 0;
  virtual void released() = 0;
};

// Wraps `impl` so that the returned pointer's last copy calls impl->released(): the pointer shares
// ownership of a token, the token owns the implementation.
template <class Impl>
std::shared_ptr<Impl> user_handle(std::shared_ptr<Impl> impl) {
  struct Token {
    std::shared_ptr<Impl> impl;
    ~Token() {
      if (impl)
        impl->released();
    }
  };
  auto token = std::make_shared<Token>();
  token->impl = impl;
  return std::shared_ptr<Impl>(token, impl.get());
}

std::uint64_t next_stable_id();

// The peer application's close that `reason` records; none for any other end.
std::optional<PeerClose> peer_close_of(const CloseReason& reason);
// ConnectionLost with the reason's text, and the peer's close when that is what ended it.
Error connection_lost(const CloseReason& reason);

}  // namespace qel::transport::detail
