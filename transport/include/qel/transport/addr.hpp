#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "qel/transport/error.hpp"

namespace qel::transport {

// An endpoint is addressed by its Ed25519 public key.
using EndpointId = std::array<std::uint8_t, 32>;
// The Ed25519 secret seed an endpoint is built from; its public key is the endpoint id.
using SecretKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// The public key of an Ed25519 secret seed.
EndpointId public_key_of(const SecretKey& secret);

struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// A transport extension's address; this transport never makes one, but carries them unchanged.
struct CustomAddr {
  std::uint64_t kind = 0;
  Bytes data;
  auto operator<=>(const CustomAddr&) const = default;
};

using TransportAddr = std::variant<RelayUrl, asio::ip::udp::endpoint, CustomAddr>;

// "127.0.0.1:4433", "[::1]:4433", the relay URL, or "custom:<kind>:<hex>".
std::string to_string(const TransportAddr& addr);
std::string to_string(const asio::ip::udp::endpoint& ep);
// Parses "a.b.c.d:port" or "[v6]:port" (also "[v6%scope]:port").
std::expected<asio::ip::udp::endpoint, Error> parse_socket_addr(std::string_view text);

// An endpoint id and the set of transport addresses it can be reached at. `addrs` is kept free of
// duplicates by `add`; equality compares the addresses as a set.
struct EndpointAddr {
  EndpointId id{};
  std::vector<TransportAddr> addrs;

  EndpointAddr() = default;
  explicit EndpointAddr(const EndpointId& endpoint_id) : id(endpoint_id) {}
  EndpointAddr(const EndpointId& endpoint_id, std::vector<TransportAddr> transport_addrs);

  // Adds `addr` unless it is already present; returns whether it was added.
  bool add(TransportAddr addr);
  std::vector<asio::ip::udp::endpoint> ip_addrs() const;
  std::vector<RelayUrl> relay_urls() const;
  bool operator==(const EndpointAddr& other) const;
};

// Relay servers. There is no relay protocol in this transport: the setting is accepted and kept so
// callers can pass it through, but an address that can only be reached through a relay fails to
// connect with "relay addresses are not supported".
struct RelayNode {
  std::string url;
  bool operator==(const RelayNode&) const = default;
};
struct RelayMap {
  std::vector<RelayNode> nodes;
  bool operator==(const RelayMap&) const = default;
};
struct RelayDefault {
  bool operator==(const RelayDefault&) const = default;
};
struct RelayCustom {
  std::shared_ptr<const RelayMap> map;  // shared, never copied
  bool operator==(const RelayCustom&) const = default;
};
struct RelayDisabled {
  bool operator==(const RelayDisabled&) const = default;
};
using RelayConfig = std::variant<RelayDefault, RelayCustom, RelayDisabled>;

}  // namespace qel::transport
