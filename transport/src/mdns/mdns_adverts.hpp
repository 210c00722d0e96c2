#pragma once

// What the local-network responder advertises and asks, apart from avahi's responder itself:
// which interfaces are used, the addresses each one advertises, the TXT and SRV names, and the
// one-shot question a lookup sends at once.

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <avahi-common/address.h>

#include "qel/transport/addr.hpp"
#include "qel/transport/mdns.hpp"

namespace qel::transport::detail {

// One interface's worth of advertised addresses.
struct Advert {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::vector<TransportAddr> addrs;
};

// What each usable interface advertises of `self`.
std::vector<Advert> plan_adverts(const EndpointAddr& self, const MdnsSettings& settings);

// The one SRV record of an advert: a DNS-SD instance carries one, so one port, and the addresses
// bound to it for its A/AAAA records.
struct SrvPlan {
  unsigned short port = 0;
  std::vector<asio::ip::address> ips;
  bool operator==(const SrvPlan&) const = default;
};

// The port that serves the most of `advert`: the one bound for the most address families, then
// for the most addresses, then the first in the advert's order. None when it has no IP address.
std::optional<SrvPlan> plan_srv(const Advert& advert);

// Whether interface `index` is the machine's loopback.
bool is_loopback_interface(unsigned index);

// The host name the SRV record of `instance_label` points at for `port`.
std::string srv_host_name(const std::string& instance_label, unsigned short port);

// Asks every usable link for the TXT record of `name` at once, without the responder's delay.
void ask_now(const std::string& name, const MdnsSettings& settings);

}  // namespace qel::transport::detail
