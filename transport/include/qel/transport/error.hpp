#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::transport {

// A peer application's own close of a connection: the code and reason bytes it chose. A protocol
// that refuses a peer by closing gives the refusal a code, and the other side tells refusals
// apart by it rather than by any text.
struct PeerClose {
  std::uint64_t code = 0;
  std::vector<std::uint8_t> reason;
  bool operator==(const PeerClose&) const = default;
};

// The one error type of the transport. `text` is always a complete, readable sentence fragment
// ("address already in use (127.0.0.1:4433)", "early eof", "connection lost: timed out"), so
// callers can embed it as is inside their own texts.
struct Error {
  enum class Kind {
    Bind,             // a socket could not be opened or bound
    Connect,          // dialling failed: unreachable, handshake failed, peer refused the ALPN id
    ConnectionLost,   // the connection closed (by either side, idle timeout, transport error)
    Reset,            // the peer reset the stream it was sending
    Stopped,          // the peer asked us to stop sending on this stream
    FinishedEarly,    // the stream ended before the requested number of bytes arrived
    TooLong,          // a limited read saw more bytes than allowed
    Closed,           // the local stream, connection or endpoint was already closed / finished
    InvalidArgument,  // a malformed address, an unknown ALPN id, a missing setting
  };
  Kind kind;
  std::string text;
  // ConnectionLost, and Connect when the peer closed the connection before the dial completed:
  // the peer's application close, when that is what ended the connection.
  std::optional<PeerClose> peer_close = std::nullopt;

  std::string display() const { return text; }
  std::string debug() const;  // e.g. FinishedEarly("early eof")
  bool operator==(const Error&) const = default;
};

const char* kind_name(Error::Kind kind);

}  // namespace qel::transport
