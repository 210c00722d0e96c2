#pragma once

// What a UDP socket of the QUIC backend keeps while the kernel refuses to send.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include <asio/ip/udp.hpp>

#include "qel/transport/addr.hpp"

namespace qel::transport::detail {

// Datagrams the kernel refused with EAGAIN, kept until the socket is writable again. Their total
// size is bounded: a datagram beyond the bound is dropped, which QUIC's loss recovery copes with
// (and Retry, stateless-reset and version-negotiation answers are best-effort anyway), so a socket
// that stays blocked while peers keep talking to us cannot make the endpoint buffer without limit.
class PendingSends {
 public:
  struct Batch {
    Bytes data;
    std::size_t segment;  // the size of each packet in `data`; the last may be shorter
    asio::ip::udp::endpoint to;
  };

  // Some GSO batches from every connection of a busy endpoint; far below the socket's own buffer.
  static constexpr std::size_t kDefaultLimit = 2u << 20;

  explicit PendingSends(std::size_t limit_bytes = kDefaultLimit) : limit_(limit_bytes) {}

  // Keeps the batch of `len` bytes at `data`; false when it does not fit and was dropped.
  bool keep(const std::uint8_t* data, std::size_t len, std::size_t segment,
            const asio::ip::udp::endpoint& to) {
    if (len > limit_ - bytes_)
      return false;
    batches_.push_back(Batch{Bytes(data, data + len), segment, to});
    bytes_ += len;
    return true;
  }
  bool keep(Batch batch) {
    if (batch.data.size() > limit_ - bytes_)
      return false;
    bytes_ += batch.data.size();
    batches_.push_back(std::move(batch));
    return true;
  }

  // Everything kept, oldest first; leaves the queue empty.
  std::deque<Batch> take_all() {
    auto out = std::move(batches_);
    batches_.clear();
    bytes_ = 0;
    return out;
  }

  std::size_t bytes() const { return bytes_; }
  bool empty() const { return batches_.empty(); }

 private:
  std::deque<Batch> batches_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
};

}  // namespace qel::transport::detail
