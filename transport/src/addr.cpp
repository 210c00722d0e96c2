/*
 * Derives an endpoint's public key from its secret, renders and parses transport addresses, and
 * keeps an endpoint's address list free of duplicates. parse_socket_addr accepts "ip:port" or
 * "[ipv6]:port" and reports each refusal as InvalidArgument naming the text. EndpointAddr routes
 * every insertion through add, so its equality can compare the two lists as sets.
 */
#include "qel/transport/addr.hpp"

#include <algorithm>
#include <charconv>

#include <sodium.h>

namespace qel::transport {

EndpointId public_key_of(const SecretKey& secret) {
  EndpointId pk{};
  // The secret is used as the seed of an Ed25519 key pair; only the public half is kept, and the
  // expanded secret key is wiped before returning.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::string to_string(const asio::ip::udp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6())
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string to_string(const TransportAddr& addr) {
  struct Visitor {
    std::string operator()(const RelayUrl& r) const { return r.url; }
    std::string operator()(const asio::ip::udp::endpoint& ep) const { return to_string(ep); }
    std::string operator()(const CustomAddr& c) const {
      // Custom addresses render as "custom:<kind>:" then lowercase hex, high nibble first: kind 2
      // with bytes {0xab, 0x01} gives "custom:2:ab01".
      static const char* hex = "0123456789abcdef";
      std::string out = "custom:" + std::to_string(c.kind) + ":";
      for (auto b : c.data) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      return out;
    }
  };
  return std::visit(Visitor{}, addr);
}

std::expected<asio::ip::udp::endpoint, Error> parse_socket_addr(std::string_view text) {
  auto bad = [&](const char* why) {
    return std::unexpected(Error{Error::Kind::InvalidArgument,
                                 "invalid socket address '" + std::string(text) + "': " + why});
  };
  std::string_view host;
  std::string_view port_text;
  // Bracketed form: the host lies between the brackets and a ':' must follow the ']' at once.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos)
      return bad("missing ']'");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return bad("missing port");
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits host from port; any colon left in the host means an unbracketed IPv6
    // address.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return bad("missing port");
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return bad("IPv6 address needs brackets");
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  // from_chars stops at the first non-digit, so "80x" leaves ptr short of the end and is refused
  // as a bad port, as are "" and "70000".
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad("bad port");
  }
  std::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec)
    return bad("bad IP address");
  // Empty text never reaches here, since it fails earlier with "missing port".
  if (text.front() == '[' && !address.is_v6())
    return bad("bracketed address is not IPv6");
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

EndpointAddr::EndpointAddr(const EndpointId& endpoint_id,
                           std::vector<TransportAddr> transport_addrs)
    : id(endpoint_id) {
  // Going through add drops repeated addresses and keeps the first occurrence's order.
  for (auto& a : transport_addrs)
    add(std::move(a));
}

bool EndpointAddr::add(TransportAddr addr) {
  if (std::find(addrs.begin(), addrs.end(), addr) != addrs.end())
    return false;
  addrs.push_back(std::move(addr));
  return true;
}

std::vector<asio::ip::udp::endpoint> EndpointAddr::ip_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : addrs) {
    if (auto* ep = std::get_if<asio::ip::udp::endpoint>(&a))
      out.push_back(*ep);
  }
  return out;
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs) {
    if (auto* r = std::get_if<RelayUrl>(&a))
      out.push_back(*r);
  }
  return out;
}

// Order and repetition are ignored: each list must contain every element of the other.
bool EndpointAddr::operator==(const EndpointAddr& other) const {
  if (id != other.id)
    return false;
  auto contains_all = [](const std::vector<TransportAddr>& xs,
                         const std::vector<TransportAddr>& ys) {
    return std::all_of(xs.begin(), xs.end(), [&](const TransportAddr& x) {
      return std::find(ys.begin(), ys.end(), x) != ys.end();
    });
  };
  return contains_all(addrs, other.addrs) && contains_all(other.addrs, addrs);
}

}  // namespace qel::transport
