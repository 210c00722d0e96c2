#include "mdns_adverts.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>

#include <avahi-common/defs.h>

namespace qel::transport {

namespace {

constexpr char kZbase32Alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view kAddrKey = "a=";
constexpr std::string_view kRelayKey = "r=";
// A TXT string is one length byte and at most 255 bytes.
constexpr std::size_t kMaxTxtString = 255;

std::string ip_text(const asio::ip::udp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // The scope is the sender's interface number, meaningless to the receiver.
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::optional<asio::ip::udp::endpoint> parse_ip(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || host.empty() || host.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return std::nullopt;
  }
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return std::nullopt;
  }
  if (addr.is_v4() != !text.starts_with('[')) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(addr, static_cast<unsigned short>(value));
}

bool usable(const asio::ip::address& addr) {
  if (addr.is_unspecified() || addr.is_multicast()) {
    return false;
  }
  if (addr.is_v4() && addr.to_v4() == asio::ip::address_v4::broadcast()) {
    return false;
  }
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return false;
  }
  return true;
}

bool interface_allowed(const MdnsSettings& settings, const char* name) {
  return settings.interfaces.empty() ||
         std::find(settings.interfaces.begin(), settings.interfaces.end(), name) !=
             settings.interfaces.end();
}

// One interface the responder can use: its index, whether it is the machine's loopback, and its IP
// addresses (IPv6 link-local ones with the interface as their scope).
struct Interface {
  unsigned index = 0;
  bool loopback = false;
  std::vector<asio::ip::address> addrs;
};

std::vector<Interface> usable_interfaces(const MdnsSettings& settings) {
  std::map<unsigned, Interface> by_index;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return {};
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 ||
        (it->ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK)) == 0 ||
        !interface_allowed(settings, it->ifa_name)) {
      continue;
    }
    const unsigned index = ::if_nametoindex(it->ifa_name);
    if (index == 0) {
      continue;
    }
    Interface& iface = by_index[index];
    iface.index = index;
    iface.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin.sin_addr, b.size());
      iface.addrs.push_back(asio::ip::address_v4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6 && settings.use_ipv6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      asio::ip::address_v6 v6(b);
      if (v6.is_link_local()) {
        v6.scope_id(index);
      }
      iface.addrs.push_back(v6);
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, iface] : by_index) {
    out.push_back(std::move(iface));
  }
  return out;
}

bool is_loopback(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

// Whether a peer that hears us on `iface` can reach `addr`: loopback addresses only from this
// machine (on the loopback interface), link-local ones only on their own link.
bool reachable_over(const Interface& iface, const asio::ip::address& addr) {
  if (is_loopback(addr)) {
    return iface.loopback;
  }
  if (addr.is_v6() && addr.to_v6().is_link_local()) {
    const auto v6 = addr.to_v6();
    if (v6.scope_id() != 0) {
      return v6.scope_id() == iface.index;
    }
    return std::find(iface.addrs.begin(), iface.addrs.end(),
                     asio::ip::address(asio::ip::address_v6(v6.to_bytes(), iface.index))) !=
           iface.addrs.end();
  }
  return true;
}

// A one-shot question (QU, no known answers) for the TXT record of `name`, as the wire carries it.
std::vector<std::uint8_t> txt_question(const std::string& name) {
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) {
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The unicast-response bit: a responder that multicast the record less than a second ago may
  // not multicast it again, but answers such a question directly.
  out.insert(out.end(), {0, 0, AVAHI_DNS_TYPE_TXT, 0x80, AVAHI_DNS_CLASS_IN});
  return out;
}

// A socket on the mDNS port beside the responder's own, for sending one question on `index`.
int question_socket(bool v6, unsigned index) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int one = 1;
  const int zero = 0;
  const int hops = 255;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
  if (ok && v6) {
    const unsigned idx = index;
    ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) == 0;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(5353);
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  } else if (ok) {
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(index);
    const unsigned char ttl = 255;
    const unsigned char loop = 1;
    ok = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) == 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace detail {

bool is_loopback_interface(unsigned index) {
  MdnsSettings every;
  for (const auto& iface : usable_interfaces(every)) {
    if (iface.index == index) {
      return iface.loopback;
    }
  }
  return false;
}

// Each interface advertises what a peer on its link can reach: wildcard bind addresses become the
// interface's own addresses with that port, specific ones are kept where they are reachable.
std::vector<Advert> plan_adverts(const EndpointAddr& self, const MdnsSettings& settings) {
  std::vector<Advert> out;
  for (const auto& iface : usable_interfaces(settings)) {
    Advert advert{static_cast<AvahiIfIndex>(iface.index), {}};
    auto add = [&](TransportAddr a) {
      if (std::find(advert.addrs.begin(), advert.addrs.end(), a) == advert.addrs.end()) {
        advert.addrs.push_back(std::move(a));
      }
    };
    for (const auto& a : self.addrs) {
      const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
      if (ep == nullptr) {
        add(a);
      } else if (ep->address().is_unspecified()) {
        for (const auto& ip : iface.addrs) {
          if (ip.is_v4() == ep->address().is_v4()) {
            add(asio::ip::udp::endpoint(ip, ep->port()));
          }
        }
      } else if (reachable_over(iface, ep->address())) {
        add(a);
      }
    }
    if (!advert.addrs.empty()) {
      out.push_back(std::move(advert));
    }
  }
  return out;
}

std::optional<SrvPlan> plan_srv(const Advert& advert) {
  struct Port {
    SrvPlan plan;
    bool v4 = false;
    bool v6 = false;
  };
  std::vector<Port> ports;  // in the order of their first address
  for (const auto& a : advert.addrs) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    if (ep == nullptr) {
      continue;
    }
    auto it = std::find_if(ports.begin(), ports.end(),
                           [&](const Port& p) { return p.plan.port == ep->port(); });
    if (it == ports.end()) {
      it = ports.insert(ports.end(), Port{SrvPlan{ep->port(), {}}});
    }
    it->plan.ips.push_back(ep->address());
    (ep->address().is_v4() ? it->v4 : it->v6) = true;
  }
  const auto serves = [](const Port& p) {
    return std::make_pair(int{p.v4} + int{p.v6}, p.plan.ips.size());
  };
  const Port* best = nullptr;
  for (const auto& p : ports) {
    if (best == nullptr || serves(p) > serves(*best)) {
      best = &p;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->plan;
}

// The host name the SRV record of `instance_label` points at for `port`.
std::string srv_host_name(const std::string& instance_label, unsigned short port) {
  return instance_label + "-" + std::to_string(port) + ".local";
}

// Asks every usable link for `name` at once. The responder's own continuous query waits 100 ms
// before its first question; a one-shot question has no such delay. It leaves from the mDNS port,
// so the answers (multicast, or unicast to that port when the record went out less than a second
// ago) reach the responder's socket and cache and wake the browser; the question socket is closed
// at once. The responder hears the question too and drops its own duplicate.
void ask_now(const std::string& name, const MdnsSettings& settings) {
  const auto packet = txt_question(name);
  if (packet.empty()) {
    return;
  }
  for (const auto& iface : usable_interfaces(settings)) {
    bool has_v4 = false;
    bool has_v6 = false;
    for (const auto& ip : iface.addrs) {
      (ip.is_v4() ? has_v4 : has_v6) = true;
    }
    if (has_v4) {
      if (const int fd = question_socket(false, iface.index); fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        to.sin_addr.s_addr = htonl(0xe00000fb);  // 224.0.0.251
        (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
      }
    }
    if (has_v6 && settings.use_ipv6) {
      if (const int fd = question_socket(true, iface.index); fd >= 0) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(5353);
        const std::uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
        std::memcpy(&to.sin6_addr, group, sizeof group);
        to.sin6_scope_id = iface.index;
        (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
      }
    }
  }
}

}  // namespace detail

std::string zbase32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kZbase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  if (bits > 0) {
    out.push_back(kZbase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  }
  return out;
}

std::string mdns_instance_name(const EndpointId& id) {
  return zbase32_encode(id) + "." + std::string(kMdnsServiceType);
}

std::vector<std::string> encode_addr_txt(std::span<const TransportAddr> addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (out.size() >= kMdnsMaxAddrsPerId) {
      break;
    }
    std::string s;
    if (const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a)) {
      s = std::string(kAddrKey) + ip_text(*ep);
    } else if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      s = std::string(kRelayKey) + relay->url;
    } else {
      continue;  // custom addresses have no advertised form
    }
    if (s.size() <= kMaxTxtString && std::find(out.begin(), out.end(), s) == out.end()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::size_t decode_addr_txt(std::span<const std::string> strings, unsigned scope_id,
                            std::vector<TransportAddr>& out, bool from_this_machine) {
  std::size_t added = 0;
  const std::size_t n = std::min(strings.size(), kMdnsMaxStringsPerRecord);
  for (std::size_t i = 0; i < n && out.size() < kMdnsMaxAddrsPerId; ++i) {
    std::string_view s = strings[i];
    if (s.size() > kMaxTxtString) {
      continue;
    }
    std::optional<TransportAddr> addr;
    if (s.starts_with(kAddrKey)) {
      if (auto ep = parse_ip(s.substr(kAddrKey.size()));
          ep && usable(ep->address()) && (from_this_machine || !is_loopback(ep->address()))) {
        if (ep->address().is_v6() && ep->address().to_v6().is_link_local()) {
          auto v6 = ep->address().to_v6();
          v6.scope_id(scope_id);
          ep->address(v6);
        }
        addr = *ep;
      }
    } else if (s.starts_with(kRelayKey) && s.size() > kRelayKey.size()) {
      addr = RelayUrl{std::string(s.substr(kRelayKey.size()))};
    }
    if (addr && std::find(out.begin(), out.end(), *addr) == out.end()) {
      out.push_back(std::move(*addr));
      ++added;
    }
  }
  return added;
}

}  // namespace qel::transport
