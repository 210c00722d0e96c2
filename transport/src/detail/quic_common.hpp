#pragma once

// Sizes, clocks and small conversions shared by the QUIC backend's sockets, connections and
// endpoint.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <asio/ip/udp.hpp>

#include "qel/transport/addr.hpp"

namespace qel::transport::detail {

// Our connection ids are this long; a short-header packet addressed to us carries one.
constexpr std::size_t kConnectionIdLength = 16;
// The random id a dialler addresses its first Initials to, before the acceptor has chosen its
// own: it names no connection of either side, and QUIC asks for at least 8 bytes.
constexpr std::size_t kFirstDestinationIdLength = 18;

// The TLS alerts (RFC 8446, section 6) our handshakes send or read in a peer's close.
constexpr std::uint8_t kAlertHandshakeFailure = 40;
constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::uint8_t kAlertUnsupportedCertificate = 43;
constexpr std::uint8_t kAlertCertificateRequired = 116;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// A peer's stateless-reset token: the last bytes of the datagram it sends once it has lost a
// connection of ours.
using ResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;
// The shortest datagram that can be a stateless reset: a first byte and at least four more bytes
// of its unpredictable part before the token.
constexpr std::size_t kShortestReset = 5 + NGTCP2_STATELESS_RESET_TOKENLEN;
// The largest GSO batch one sendmsg hands the kernel, and the most packets in it.
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kMaxGsoSegments = 64;
// Datagram payload on loopback, where the path MTU is 64 KiB: fewer, larger packets make bulk
// transfers cheaper. Elsewhere ngtcp2's default size and its path MTU discovery apply.
constexpr std::size_t kLoopbackPayload = 16384;
constexpr std::size_t kDefaultPayload = 1452;
// Towards loopback an acknowledgement is owed after this many packets (ngtcp2's default is 2).
constexpr std::size_t kLoopbackAckThreshold = 16;
// The largest datagram we take, and what we tell peers they may send us; a bigger one arrives cut
// short and is dropped.
constexpr std::size_t kMaxDatagram = kLoopbackPayload;

// ngtcp2 counts time in nanoseconds of the steady clock.
inline ngtcp2_tstamp now_timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point time_of(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

inline ngtcp2_duration duration_of(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// A connection id as the key of the endpoint's table of ids.
inline std::string connection_id_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline std::string connection_id_key(const ngtcp2_cid& cid) {
  return connection_id_key(cid.data, cid.datalen);
}

// Looks a received packet's id up without making a key of it: ids are longer than a string keeps
// in place, so each key would cost an allocation per datagram.
inline std::string_view connection_id_view(const std::uint8_t* data, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

struct ConnectionIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// A first-in, first-out queue that holds no memory until its first push. A std::deque allocates a
// block as it is made, which every idle connection would pay for each of its queues.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    items_[head_] = T{};
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

inline std::string library_error_text(int rv) {
  return ngtcp2_strerror(rv);
}

inline asio::ip::udp::endpoint from_sockaddr(const sockaddr* sa) {
  asio::ip::udp::endpoint ep;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  }
  return ep;
}

inline bool is_loopback(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4())
    return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  return v6.is_loopback() ||
         (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

}  // namespace qel::transport::detail
