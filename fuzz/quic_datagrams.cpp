// Datagrams from a few source addresses, one after another, into a live endpoint's receive path.
// Whatever arrives, the endpoint answers or drops it and stays usable.
//
// Input: records of [source: 1 byte][length: 2 bytes, big endian][datagram]; a length past the end
// takes what is left. The low two bits of the source pick one of four loopback senders.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "fuzz_common.hpp"
#include "qel/transport/detail/inject.hpp"
#include "qel/transport/endpoint.hpp"

namespace {

constexpr const char* kAlpn = "qel-core/net/0";

qel::transport::Endpoint bind_endpoint(asio::io_context& io) {
  static const auto config = [] {
    auto c = std::make_shared<qel::transport::TransportConfig>();
    c->handshake_timeout = std::chrono::milliseconds(2000);
    return c;
  }();
  qel::transport::SecretKey key{};
  key.fill(0x5a);
  qel::transport::EndpointBuilder b;
  b.secret_key(key)
      .alpns({qel::transport::Bytes(kAlpn, kAlpn + 14)})
      .transport_config(config)
      .relay(qel::transport::RelayDisabled{});
  QEL_FUZZ_CHECK(b.add_ip_addr("127.0.0.1:0").has_value());
  auto ep = b.bind_now(io.get_executor());
  QEL_FUZZ_CHECK(ep.has_value());
  return *ep;
}

}  // namespace

QEL_FUZZ_TARGET(quic_datagrams) {
  asio::io_context io;
  {
    auto ep = bind_endpoint(io);
    std::size_t at = 0;
    while (at < data.size()) {
      const std::uint8_t source = data[at++];
      std::size_t len = 0;
      if (at + 2 <= data.size()) {
        len = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
      } else {
        at = data.size();
      }
      len = std::min(len, data.size() - at);
      const asio::ip::udp::endpoint from(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<unsigned short>(47000 + (source & 3)));
      QEL_FUZZ_CHECK(qel::transport::detail::inject_datagram(ep, from, data.subspan(at, len)));
      at += len;
    }
    // Timers and answers queued by the datagrams run once; then the endpoint goes.
    io.poll();
    QEL_FUZZ_CHECK(!ep.is_closed());
  }
  io.poll();
}
