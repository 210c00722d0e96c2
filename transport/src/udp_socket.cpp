// The QUIC backend's UDP sockets: batched receives, the error queue and GSO sends.

// asio's epoll reactor, once inlined here, trips GCC's -Wnull-dereference on its thread-info
// pointer; the warning is about asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "detail/udp_socket.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>

#include "detail/quic_common.hpp"

#ifndef UDP_SEGMENT
// Values for the GSO and GRO socket options, used when the system headers do not define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qel::transport::detail {

DatagramBuffers& DatagramBuffers::of_this_thread() {
  // One set of buffers per thread, so receives on different threads never share slots; data handed
  // out in Received lives here until this thread's next receive.
  thread_local DatagramBuffers buffers;
  return buffers;
}

std::uint8_t* DatagramBuffers::receive_slots(std::size_t slot) {
  // Reallocates only for a larger slot, dropping what was there; a smaller request keeps the wider
  // stride, so slots are indexed by stride() and not by the size asked.
  if (stride_ < slot) {
    receive_.reset(new std::uint8_t[kReceiveBatch * slot]);
    stride_ = slot;
  }
  return receive_.get();
}

std::uint8_t* DatagramBuffers::send_buffer() {
  if (!send_)
    send_.reset(new std::uint8_t[kSendBufferSize]);
  return send_.get();
}

std::expected<std::unique_ptr<UdpSocket>, Error> UdpSocket::open(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& addr) {
  std::unique_ptr<UdpSocket> us(new UdpSocket());
  us->socket_.emplace(std::move(executor));
  auto& sock = *us->socket_;
  std::error_code ec;
  sock.open(addr.protocol(), ec);
  // v6_only keeps an IPv6 socket from also taking IPv4 traffic on the same port.
  if (!ec && addr.address().is_v6())
    sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec)
    sock.bind(addr, ec);
  if (ec)
    return std::unexpected(Error{Error::Kind::Bind, ec.message() + " (" + to_string(addr) + ")"});
  // These options are best effort: ec is overwritten and not checked, and open still succeeds.
  sock.non_blocking(true, ec);
  // 4 << 20 asks for 4 MiB of kernel buffer each way; the kernel may cap it.
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  us->fd_ = sock.native_handle();
  int on = 1;
  // RECVERR queues ICMP errors such as port unreachable, which drain_error_queue reads back.
  if (addr.address().is_v4()) {
    ::setsockopt(us->fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  } else {
    ::setsockopt(us->fd_, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
  }
  // gro_ records whether the kernel accepted GRO; receive sizes its slots and control space by it.
  us->gro_ = ::setsockopt(us->fd_, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  us->local_ = sock.local_endpoint(ec);
  return us;
}

void UdpSocket::close() {
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
  }
}

std::size_t UdpSocket::receive(std::array<Received, kReceiveBatch>& out, bool& refused) {
  refused = false;
  // With GRO one read can hold several coalesced datagrams, so each slot needs kCoalescedRoom.
  const std::size_t room = gro_ ? kCoalescedRoom : kDatagramRoom;
  auto& buffers = DatagramBuffers::of_this_thread();
  std::uint8_t* slots = buffers.receive_slots(room);
  mmsghdr msgs[kReceiveBatch];
  iovec iovs[kReceiveBatch];
  sockaddr_storage addrs[kReceiveBatch];
  alignas(cmsghdr) char controls[kReceiveBatch][CMSG_SPACE(sizeof(int))];
  std::memset(msgs, 0, sizeof(msgs));
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    iovs[i] = iovec{slots + i * buffers.stride(), room};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
    if (gro_) {
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(controls[i]);
    }
  }
  // One non-blocking call reads up to kReceiveBatch datagrams; on error nothing is returned and
  // refused tells whether an earlier send was refused.
  int n = ::recvmmsg(fd_, msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    refused = errno == ECONNREFUSED;
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    auto& hdr = msgs[i].msg_hdr;
    // A truncated read is reported with size 0.
    std::size_t size = (hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    std::size_t segment = size;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); gro_ && cm != nullptr; cm = CMSG_NXTHDR(&hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int coalesced = 0;
        std::memcpy(&coalesced, CMSG_DATA(cm), sizeof(coalesced));
        // segment stays equal to size unless GRO says the buffer holds several datagrams; e.g.
        // 3600 bytes with 1200 in the message means three 1200-byte datagrams.
        if (coalesced > 0 && static_cast<std::size_t>(coalesced) < size)
          segment = static_cast<std::size_t>(coalesced);
      }
    }
    // data points into this thread's slots and holds only until its next receive.
    out[i] = Received{from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs[i])),
                      static_cast<std::uint8_t*>(iovs[i].iov_base), size, segment};
  }
  return static_cast<std::size_t>(n);
}

std::vector<asio::ip::udp::endpoint> UdpSocket::drain_error_queue() {
  std::vector<asio::ip::udp::endpoint> refused;
  // Reads at most 64 queued errors per call; msg_name gives where the failed datagram was sent,
  // kept only for ECONNREFUSED.
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage dest{};
    char control[512];
    std::uint8_t data[64];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof(dest);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Stops once the queue is empty or recvmsg fails any other way.
    if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
      break;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      bool is_err = (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR) ||
                    (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR);
      if (!is_err)
        continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
      if (ee.ee_errno != ECONNREFUSED)
        continue;
      refused.push_back(from_sockaddr(reinterpret_cast<const sockaddr*>(&dest)));
    }
  }
  return refused;
}

namespace {

// Room for the control message that sets a GSO batch's segment size.
struct alignas(cmsghdr) SegmentControl {
  char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// Makes `msg` a GSO batch of `segment`-byte packets, its control message in `control`.
void ask_for_segments(msghdr& msg, SegmentControl& control, std::size_t segment) {
  std::memset(&control, 0, sizeof(control));
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof(control.bytes);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel reads the segment size as 16 bits, so segment must fit in std::uint16_t.
  auto segsize = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &segsize, sizeof(segsize));
}

}  // namespace

UdpSocket::Sent UdpSocket::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                std::size_t len, std::size_t segment) {
  // A closed socket drops the data but reports it as all sent.
  if (!socket_)
    return Sent::All;
  // While blocked everything is kept behind what is already waiting, so datagrams keep their
  // order.
  if (write_blocked_) {
    (void)pending_.keep(data, len, segment, to);
    return Sent::Kept;
  }
  std::size_t off = 0;
  while (off < len) {
    std::size_t chunk = len - off;
    // With GSO the whole rest goes in one call and the kernel cuts it into segment-byte packets;
    // without it each call sends one segment. E.g. len 3000, segment 1200: one GSO call of 3000,
    // or 1200, 1200 and 600.
    bool use_gso = gso_ && chunk > segment;
    if (!use_gso)
      chunk = std::min(chunk, segment);
    iovec iov{const_cast<std::uint8_t*>(data + off), chunk};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    SegmentControl control;
    if (use_gso)
      ask_for_segments(msg, control, segment);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // An interrupted or refused send retries the same chunk.
      if (errno == EINTR || errno == ECONNREFUSED)
        continue;
      // Keeps the unsent rest, this chunk included, for send_kept once the socket can write again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        write_blocked_ = true;
        (void)pending_.keep(data + off, len - off, segment, to);
        return Sent::Blocked;
      }
      // These errors mean the kernel or device has no GSO; it is turned off for good and the chunk
      // is resent a segment at a time.
      if (use_gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        gso_ = false;
        continue;
      }
      // Anything else (no route, message too long) is a lost datagram: loss recovery copes.
    }
    off += chunk;
  }
  return Sent::All;
}

UdpSocket::Sent UdpSocket::send_all(const asio::ip::udp::endpoint& to,
                                    std::span<const Batch> batches) {
  constexpr std::size_t kMost = DatagramBuffers::kSendBatches;
  std::size_t next = 0;
  while (next < batches.size()) {
    if (!socket_)
      return Sent::All;
    const std::size_t n = std::min(batches.size() - next, kMost);
    // sendmmsg takes several batches in one call only when not blocked and GSO works, since each
    // message may carry its own segment control.
    if (!write_blocked_ && gso_ && n > 1) {
      mmsghdr msgs[kMost];
      iovec iovs[kMost];
      SegmentControl controls[kMost];
      std::memset(msgs, 0, sizeof(msgs));
      for (std::size_t i = 0; i < n; ++i) {
        const auto& b = batches[next + i];
        iovs[i] = iovec{const_cast<std::uint8_t*>(b.data), b.len};
        msghdr& msg = msgs[i].msg_hdr;
        msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iovs[i];
        msg.msg_iovlen = 1;
        // A batch of one segment needs no control message.
        if (b.len > b.segment)
          ask_for_segments(msg, controls[i], b.segment);
      }
      int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
      // A partial count moves past what was sent; 0 or an error falls through to send() for the
      // next batch alone.
      if (sent > 0) {
        next += static_cast<std::size_t>(sent);
        continue;
      }
    }
    // One batch by itself: send() keeps what a blocked socket refuses, drops GSO where the kernel
    // has none, and knows each way a send can fail.
    const auto& b = batches[next++];
    auto one = send(to, b.data, b.len, b.segment);
    if (one != Sent::All) {
      // Everything after the batch that stopped is kept behind it, in order.
      for (; next < batches.size(); ++next)
        (void)pending_.keep(batches[next].data, batches[next].len, batches[next].segment, to);
      return one;
    }
  }
  return Sent::All;
}

UdpSocket::Sent UdpSocket::send_kept() {
  // Clears the block and resends the kept batches in order; if one blocks again, send keeps its
  // rest and the remaining batches are kept after it.
  write_blocked_ = false;
  auto batches = pending_.take_all();
  while (!batches.empty()) {
    auto b = std::move(batches.front());
    batches.pop_front();
    auto sent = send(b.to, b.data.data(), b.data.size(), b.segment);
    if (sent != Sent::All) {
      for (auto& rest : batches)
        (void)pending_.keep(std::move(rest));
      return sent;
    }
  }
  return Sent::All;
}

}  // namespace qel::transport::detail
