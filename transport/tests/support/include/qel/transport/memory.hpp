#pragma once

#include <cstddef>
#include <utility>

#include "qel/transport/addr.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/stream.hpp"

namespace qel::transport {

// In-memory stand-ins for tests of protocols that run over the transport. They behave like the
// QUIC backend (same errors, same close semantics, bounded buffering) without sockets or crypto.

// A one-way pipe: bytes written to the SendStream are read from the RecvStream. A write waits
// while more than `window` written bytes are unread.
std::pair<SendStream, RecvStream> memory_pipe(std::size_t window = 64 * 1024);

// Two connections joined in memory: `.first` is a's side (remote_id() == b), `.second` b's side.
// open_bi on one side is accept_bi on the other, close code and reason are delivered, closed()
// works, paths() is empty, alpn() is `alpn` on both.
std::pair<Connection, Connection> memory_connection_pair(const EndpointId& a, const EndpointId& b,
                                                         Bytes alpn,
                                                         std::size_t stream_window = 64 * 1024);

}  // namespace qel::transport
