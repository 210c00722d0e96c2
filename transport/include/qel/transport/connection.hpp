#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/transport/addr.hpp"
#include "qel/transport/error.hpp"
#include "qel/transport/stream.hpp"

namespace qel::transport {

namespace detail {
class ConnImpl;
struct ConnectionInternals;
}  // namespace detail

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    ApplicationClosed,  // the peer closed with an application code and reason
    LocallyClosed,      // this side closed (Connection::close, last handle released)
    TimedOut,           // idle timeout: nothing heard from the peer for the idle period
    TransportError,     // a protocol or crypto failure reported by either side
    Reset,              // the peer answered with a stateless reset / no longer knows the connection
    EndpointClosed,     // the local endpoint closed or its executor shut down
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // application code (ApplicationClosed, LocallyClosed) or transport code
  Bytes reason;            // the peer's or our own reason bytes
  std::string text;        // detail for TransportError

  // "closed by peer: 1 (pairing busy)", "closed locally: 0", "timed out", "transport error: ...",
  // "reset by peer", "endpoint closed".
  std::string display() const;
  std::string debug() const;
  bool operator==(const CloseReason&) const = default;
};

// One network path of a connection: the peer's address on it and whether the connection still
// holds it (a path the connection moved away from stays listed with held = false).
struct PathInfo {
  TransportAddr remote;
  bool held = true;
  bool operator==(const PathInfo&) const = default;
};

// An established, authenticated connection. A shared handle; copies refer to the same connection.
// Releasing the last handle closes the connection with application code 0 and an empty reason
// (the endpoint keeps the underlying state only until its close has been sent).
class Connection {
 public:
  Connection() = default;
  // Makes the first user handle of a connection; internal.
  explicit Connection(std::shared_ptr<detail::ConnImpl> impl);

  // The peer's endpoint id, proven by its key during the handshake.
  EndpointId remote_id() const;
  // The negotiated ALPN id.
  Bytes alpn() const;
  // Current paths with the peer's address on each; empty for in-memory connections.
  std::vector<PathInfo> paths() const;
  // The peer's endpoint address as this connection sees it: remote_id plus every held path.
  EndpointAddr remote_addr() const;

  // Opens a bidirectional stream; waits while the peer's stream limit is reached. The peer learns
  // of the stream with its first bytes (or its finish). Errors: ConnectionLost.
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi();
  // The next bidirectional stream the peer opened. Errors: ConnectionLost.
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi();

  // Closes at once with an application code and a reason (the peer sees both in closed()). Unsent
  // stream data is dropped; pending operations on both sides fail with ConnectionLost. Later calls
  // do nothing.
  void close(std::uint64_t app_code, std::span<const std::uint8_t> reason);
  // Waits until the connection has closed, for whatever reason, and says why.
  asio::awaitable<CloseReason> closed();
  // The reason once closed, else nullopt.
  std::optional<CloseReason> close_reason() const;

  // A process-unique number for this connection (for logs and maps).
  std::uint64_t stable_id() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct detail::ConnectionInternals;
  // Shares ownership of a per-handle-family token whose release closes the connection.
  std::shared_ptr<detail::ConnImpl> impl_;
};

}  // namespace qel::transport
