#pragma once

// Framed reads and writes of pairing frames on a transport stream: every frame is a u32 length L
// (1 to 65,536) followed by the L bytes of its body.

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "qel/net/pairing/wire_codec.hpp"
#include "qel/transport/stream.hpp"

namespace qel::wire {

// Reads one length-prefixed frame and decodes it. A length of 0 or above MAX_FRAME_LEN is
// refused before anything more is read or allocated.
asio::awaitable<Result<PairingFrame>> read_frame(transport::RecvStream& recv);
// Writes the body's length and the body; does not finish the stream. A body that is empty or
// longer than MAX_FRAME_LEN is refused with Protocol "frame length {} out of range, not written"
// and nothing is written.
asio::awaitable<Result<void>> write_frame(transport::SendStream& send,
                                          std::span<const std::uint8_t> body);
// Writes an Abort frame, then finishes the send half (its outcome ignored) when the write
// succeeded.
asio::awaitable<Result<void>> send_abort(transport::SendStream& send, std::uint8_t reason,
                                         std::uint64_t value);

}  // namespace qel::wire
