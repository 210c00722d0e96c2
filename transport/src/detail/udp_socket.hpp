#pragma once

// One UDP socket of the QUIC backend: batched receives (recvmmsg), the ICMP errors of its error
// queue, GSO sends, and what the kernel refused to send while the socket was full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "qel/transport/addr.hpp"
#include "qel/transport/error.hpp"
#include "quic_common.hpp"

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

// Datagram buffers of the thread that reads or writes sockets. Every datagram is handled, and
// every batch written, before the socket's handler returns (ngtcp2 copies what it keeps), so one
// set per thread serves every socket of every endpoint on it. They are made on first use and never
// zero-filled: an endpoint that has received nothing costs none of it, and a slot's pages become
// resident only once the kernel has written into them.
class DatagramBuffers {
 public:
  // Datagrams read by one receive call.
  static constexpr std::size_t kReceiveBatch = 16;
  // GSO batches one connection writes before they go to the kernel in one system call.
  static constexpr std::size_t kSendBatches = 8;
  // Room for them and one more packet of the largest size.
  static constexpr std::size_t kSendBufferSize = kSendBatches * kMaxGsoBytes + kMaxDatagram;

  static DatagramBuffers& of_this_thread();

  // kReceiveBatch slots of at least `slot` bytes each, `stride()` bytes apart.
  std::uint8_t* receive_slots(std::size_t slot);
  std::size_t stride() const { return stride_; }
  std::uint8_t* send_buffer();

 private:
  std::unique_ptr<std::uint8_t[]> receive_;
  std::size_t stride_ = 0;
  std::unique_ptr<std::uint8_t[]> send_;
};

class UdpSocket {
 public:
  static constexpr std::size_t kReceiveBatch = DatagramBuffers::kReceiveBatch;
  // The room for one received datagram; with receive offload the kernel hands over up to 64 KiB
  // of segments in one buffer.
  static constexpr std::size_t kDatagramRoom = kMaxDatagram;
  static constexpr std::size_t kCoalescedRoom = 65536;

  struct Received {
    asio::ip::udp::endpoint from;
    std::uint8_t* data = nullptr;  // valid until the next receive on this thread
    std::size_t size = 0;          // 0 for a datagram that was cut short: it is dropped
    // With receive offload, `data` holds several datagrams of this size from one sender (the
    // last may be shorter); otherwise it equals `size`.
    std::size_t segment = 0;
  };

  // How a send went.
  enum class Sent {
    All,      // every packet went out (or was lost the way a network loses one)
    Kept,     // the socket was already blocked: the batch waits for it
    Blocked,  // the kernel refused it just now: the batch waits, the caller waits for writable
  };

  // A non-blocking socket bound to `addr` that reports ICMP errors. Error: Bind, with the
  // address ("address already in use (127.0.0.1:4433)").
  static std::expected<std::unique_ptr<UdpSocket>, Error> open(asio::any_io_executor executor,
                                                               const asio::ip::udp::endpoint& addr);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool is_open() const { return socket_.has_value(); }
  // The bound address with its real port.
  const asio::ip::udp::endpoint& local() const { return local_; }
  // Whether the kernel takes GSO batches from this socket (it is given up on the first refusal).
  bool gso() const { return gso_; }
  // Whether the kernel coalesces received datagrams (UDP_GRO).
  bool gro() const { return gro_; }
  // Closes the socket; pending waits complete with an error.
  void close();
  // Lets go of the socket without touching its execution context, which is going away.
  void abandon() { socket_.reset(); }

  template <class Handler>
  void wait_readable(Handler&& handler) {
    socket_->async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
  }
  template <class Handler>
  void wait_writable(Handler&& handler) {
    socket_->async_wait(asio::socket_base::wait_write, std::forward<Handler>(handler));
  }

  // Reads up to kReceiveBatch queued datagrams without waiting; returns how many. `refused` says
  // that the kernel reported an ICMP error instead (see drain_error_queue).
  std::size_t receive(std::array<Received, kReceiveBatch>& out, bool& refused);
  // Empties the error queue; returns the addresses whose host said nobody listens there.
  std::vector<asio::ip::udp::endpoint> drain_error_queue();

  // Sends `len` bytes to `to` as packets of `segment` bytes (the last may be shorter), as one GSO
  // batch where the kernel takes it.
  Sent send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
            std::size_t segment);
  // One GSO batch of several for the same address.
  struct Batch {
    const std::uint8_t* data;
    std::size_t len;
    std::size_t segment;
  };
  // Sends the batches to `to` in order, all in one system call where the kernel takes them;
  // what a blocked socket refuses is kept, as by send().
  Sent send_all(const asio::ip::udp::endpoint& to, std::span<const Batch> batches);
  // The socket is writable again: sends what was kept, oldest first. Blocked when the kernel
  // refused again (the rest stays kept).
  Sent send_kept();
  bool write_blocked() const { return write_blocked_; }

 private:
  UdpSocket() = default;

  std::optional<asio::ip::udp::socket> socket_;
  asio::ip::udp::endpoint local_;
  int fd_ = -1;
  bool gso_ = true;
  bool gro_ = false;

  // Send state.
  bool write_blocked_ = false;
  PendingSends pending_;
};

}  // namespace qel::transport::detail
