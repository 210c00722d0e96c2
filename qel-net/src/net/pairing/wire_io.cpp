// Framed reads and writes of pairing frames on a transport stream.

#include <array>
#include <string>

#include "qel/net/pairing/wire_io.hpp"
#include "qel/proto/bytes.hpp"

namespace qel::wire {

asio::awaitable<Result<PairingFrame>> read_frame(transport::RecvStream& recv) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto got = co_await recv.read_exact(prefix); !got) {
    co_return std::unexpected(WireError::io("read len: " + got.error().display()));
  }
  const std::uint32_t len = *bytes::Cursor(prefix).read_u32();  // four bytes are there
  // Checked before anything is allocated for the body: the length is the peer's word.
  if (len == 0 || len > MAX_FRAME_LEN) {
    co_return std::unexpected(
        WireError::protocol("frame length " + std::to_string(len) + " out of range"));
  }
  Bytes body(len);
  if (auto got = co_await recv.read_exact(body); !got) {
    co_return std::unexpected(WireError::io("read body: " + got.error().display()));
  }
  co_return decode_frame(body);
}

asio::awaitable<Result<void>> write_frame(transport::SendStream& send,
                                          std::span<const std::uint8_t> body) {
  // The reader refuses such a length and drops the ceremony, while this side would take the
  // frame for sent: nothing of it goes out.
  if (body.empty() || body.size() > MAX_FRAME_LEN) {
    co_return std::unexpected(WireError::protocol("frame length " + std::to_string(body.size()) +
                                                  " out of range, not written"));
  }
  Bytes prefix;
  bytes::put_u32(prefix, static_cast<std::uint32_t>(body.size()));
  if (auto put = co_await send.write_all(prefix); !put) {
    co_return std::unexpected(WireError::io("write len: " + put.error().display()));
  }
  if (auto put = co_await send.write_all(body); !put) {
    co_return std::unexpected(WireError::io("write body: " + put.error().display()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_abort(transport::SendStream& send, std::uint8_t reason,
                                         std::uint64_t value) {
  const Bytes body = encode_abort(reason, value);
  auto written = co_await write_frame(send, body);
  if (!written) {
    co_return written;
  }
  (void)send.finish();
  co_return Result<void>{};
}

}  // namespace qel::wire
