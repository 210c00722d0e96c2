#include "qel/transport/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "avahi_poll.hpp"

namespace qel::transport {

namespace {

constexpr char kZbase32Alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view kAddrKey = "a=";
constexpr std::string_view kRelayKey = "r=";
// A TXT string is one length byte and at most 255 bytes.
constexpr std::size_t kMaxTxtString = 255;

Error lookup_error(Error::Kind kind, std::string text) {
  return Error{kind, "local-network lookup " + std::move(text)};
}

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

// One lock for every responder in the process: avahi-core makes no promise about calls into two
// servers from two threads at once, and the traffic is far too light for contention to matter.
std::mutex& avahi_mutex() {
  static std::mutex m;
  return m;
}

void quiet_avahi_log() {
  static std::once_flag once;
  // The daemon writes only its own notices to standard error.
  std::call_once(once, [] { avahi_set_log_function([](AvahiLogLevel, const char*) {}); });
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

bool is_loopback_interface(unsigned index) {
  MdnsSettings every;
  for (const auto& iface : usable_interfaces(every)) {
    if (iface.index == index) {
      return iface.loopback;
    }
  }
  return false;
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

// One interface's worth of advertised addresses.
struct Advert {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::vector<TransportAddr> addrs;
};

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

// The host name the SRV records of `instance_label` point at for one port.
std::string srv_host_name(const std::string& instance_label, unsigned short port) {
  return instance_label + "-" + std::to_string(port) + ".local";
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

}  // namespace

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

namespace detail {

struct MdnsPending {
  std::uint64_t key = 0;
  std::string name;
  AvahiSRecordBrowser* browser = nullptr;
  std::optional<asio::steady_timer> timer;
  std::vector<TransportAddr> addrs;
  std::size_t records = 0;
  bool cache_done = false;
  MdnsResolveHandler handler;
  class MdnsCore* core = nullptr;
};

class MdnsCore : public std::enable_shared_from_this<MdnsCore> {
 public:
  MdnsCore(asio::any_io_executor ex, MdnsSettings s)
      : executor_(std::move(ex)), settings_(std::move(s)), republish_(executor_) {}

  ~MdnsCore() { teardown_locked(); }

  std::optional<Error> start() {
    quiet_avahi_log();
    std::weak_ptr<MdnsCore> weak = weak_from_this();
    poll_ = std::make_unique<mdns_detail::AsioAvahiPoll>(executor_,
                                                         [weak](const std::function<void()>& fn) {
                                                           if (auto self = weak.lock()) {
                                                             self->serial(fn);
                                                           }
                                                         });
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv6 = settings_.use_ipv6 ? 1 : 0;
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.n_cache_entries_max = kMdnsCacheEntries;
    for (const auto& name : settings_.interfaces) {
      config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    }
    int err = 0;
    std::unique_lock lock(avahi_mutex());
    server_ = avahi_server_new(poll_->api(), &config, nullptr, nullptr, &err);
    avahi_server_config_free(&config);
    if (server_ == nullptr) {
      poll_.reset();
      return lookup_error(Error::Kind::Bind,
                          std::string("could not start: ") + avahi_strerror(err));
    }
    return std::nullopt;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  void publish(const EndpointAddr& self) {
    serial([&] {
      if (server_ == nullptr || (self_ && *self_ == self)) {
        return;
      }
      self_ = self;
      name_ = mdns_instance_name(self.id);
      commit_locked();
    });
  }

  void resolve(const EndpointId& id, asio::cancellation_slot slot, MdnsResolveHandler handler) {
    serial([&] {
      if (server_ == nullptr) {
        complete_later(std::move(handler), {},
                       std::unexpected(lookup_error(Error::Kind::Closed, "stopped")));
        return;
      }
      auto p = std::make_shared<MdnsPending>();
      p->key = ++next_key_;
      p->name = mdns_instance_name(id);
      p->handler = std::move(handler);
      p->core = this;
      pending_.emplace(p->key, p);
      if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), key = p->key](asio::cancellation_type type) {
          if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                       asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
          }
          if (auto self = weak.lock()) {
            self->serial([&] { self->finish_locked(key, asio::error::operation_aborted, {}); });
          }
        });
      }
      p->timer.emplace(executor_, settings_.resolve_timeout);
      p->timer->async_wait([weak = weak_from_this(), key = p->key](std::error_code ec) {
        if (ec == asio::error::operation_aborted) {
          return;
        }
        if (auto self = weak.lock()) {
          self->serial([&] { self->time_out_locked(key); });
        }
      });
      AvahiKey* k = avahi_key_new(p->name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT);
      AvahiSRecordBrowser* browser = nullptr;
      if (k != nullptr) {
        browser =
            avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, k,
                                       AVAHI_LOOKUP_USE_MULTICAST, &MdnsCore::on_record, p.get());
        avahi_key_unref(k);
      }
      if (browser == nullptr) {
        finish_locked(p->key, {},
                      std::unexpected(lookup_error(
                          Error::Kind::Connect,
                          std::string("failed: ") + avahi_strerror(avahi_server_errno(server_)))));
        return;
      }
      if (pending_.contains(p->key)) {
        p->browser = browser;
      } else {
        avahi_s_record_browser_free(browser);
      }
    });
  }

  void stop() {
    serial([&] { teardown_locked(); });
  }

  std::string advertised_name() {
    std::string out;
    serial([&] { out = name_; });
    return out;
  }

  // Runs `fn` under the lock, then the completions it queued, outside it.
  void serial(const std::function<void()>& fn) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(avahi_mutex());
      fn();
      ready.swap(deferred_);
    }
    for (auto& f : ready) {
      f();
    }
  }

 private:
  using Result = MdnsResolveResult;

  void complete_later(MdnsResolveHandler handler, std::error_code ec, Result result) {
    auto shared = std::make_shared<MdnsResolveHandler>(std::move(handler));
    deferred_.push_back(
        [shared, ec, r = std::move(result)]() mutable { (*shared)(ec, std::move(r)); });
  }

  void finish_locked(std::uint64_t key, std::error_code ec, Result result) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      return;
    }
    auto p = it->second;
    pending_.erase(it);
    if (p->browser != nullptr) {
      // Safe inside the browser's own callback: avahi frees it later.
      avahi_s_record_browser_free(p->browser);
      p->browser = nullptr;
    }
    if (p->timer) {
      p->timer->cancel();
    }
    complete_later(std::move(p->handler), ec, std::move(result));
  }

  void time_out_locked(std::uint64_t key) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      return;
    }
    finish_locked(
        key, {},
        std::unexpected(lookup_error(
            Error::Kind::Connect, "found no address for " + it->second->name + " within " +
                                      std::to_string(settings_.resolve_timeout.count()) + " ms")));
  }

  static void on_record(AvahiSRecordBrowser*, AvahiIfIndex interface, AvahiProtocol,
                        AvahiBrowserEvent event, AvahiRecord* record, AvahiLookupResultFlags,
                        void* userdata) {
    auto* p = static_cast<MdnsPending*>(userdata);
    MdnsCore& core = *p->core;
    if (!core.pending_.contains(p->key)) {
      return;
    }
    if (event == AVAHI_BROWSER_FAILURE) {
      core.finish_locked(
          p->key, {},
          std::unexpected(lookup_error(
              Error::Kind::Connect,
              std::string("failed: ") + avahi_strerror(avahi_server_errno(core.server_)))));
      return;
    }
    if (event == AVAHI_BROWSER_CACHE_EXHAUSTED) {
      // Everything the cache held for the name has been merged: old and new addresses alike
      // while a move is being flushed, which the dialler tries in turn.
      p->cache_done = true;
      if (!p->addrs.empty()) {
        core.finish_locked(p->key, {}, std::move(p->addrs));
      } else {
        ask_now(p->name, core.settings_);
      }
      return;
    }
    if (event != AVAHI_BROWSER_NEW || record == nullptr ||
        record->key->type != AVAHI_DNS_TYPE_TXT || p->records >= kMdnsMaxRecordsPerLookup) {
      return;
    }
    ++p->records;
    std::vector<std::string> strings;
    std::size_t total = 0;
    for (AvahiStringList* l = record->data.txt.string_list; l != nullptr; l = l->next) {
      total += l->size + 1;
      if (total > kMdnsMaxTxtBytes) {
        return;
      }
      if (strings.size() < kMdnsMaxStringsPerRecord) {
        strings.emplace_back(reinterpret_cast<const char*>(l->text), l->size);
      }
    }
    // avahi keeps TXT strings in reverse wire order.
    std::reverse(strings.begin(), strings.end());
    const unsigned scope = interface > 0 ? static_cast<unsigned>(interface) : 0;
    // Only a record heard on the loopback interface surely comes from this machine: loopback
    // addresses from any other link name some other machine's loopback.
    const bool local = scope != 0 && is_loopback_interface(scope);
    decode_addr_txt(strings, scope, p->addrs, local);
    if (p->cache_done && !p->addrs.empty()) {
      core.finish_locked(p->key, {}, std::move(p->addrs));
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                       void* userdata) {
    auto* core = static_cast<MdnsCore*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || group != core->group_) {
      return;
    }
    // Another responder claims our name with other data. The name is our public key, so that is a
    // stale cache or a forger; keep advertising and let the dialled id's TLS check decide.
    core->republish_.expires_after(std::chrono::seconds(1));
    core->republish_.async_wait([weak = core->weak_from_this()](std::error_code ec) {
      if (ec) {
        return;
      }
      if (auto self = weak.lock()) {
        self->serial([&] {
          if (self->server_ != nullptr && self->self_) {
            self->commit_locked();
          }
        });
      }
    });
  }

  // Adds one record to the group, unique (cache-flush set) but not probed: every name is derived
  // from our public key, and probing would delay a fresh meeting-point endpoint by most of a
  // second. Takes the record.
  bool add_unique_locked(AvahiIfIndex interface, AvahiRecord* record) {
    if (record == nullptr) {
      return false;
    }
    const bool ok = avahi_server_add(server_, group_, interface, AVAHI_PROTO_UNSPEC,
                                     static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE |
                                                                    AVAHI_PUBLISH_NO_PROBE),
                                     record) == AVAHI_OK;
    avahi_record_unref(record);
    return ok;
  }

  void add_shared_ptr_locked(const std::string& owner, const std::string& target) {
    AvahiRecord* ptr = avahi_record_new_full(owner.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR,
                                             settings_.ttl_seconds);
    if (ptr != nullptr) {
      ptr->data.ptr.name = avahi_strdup(target.c_str());
      (void)avahi_server_add(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                             static_cast<AvahiPublishFlags>(0), ptr);
      avahi_record_unref(ptr);
    }
  }

  // Per interface: the TXT record the lookup reads, and for standard DNS-SD resolvers one SRV
  // record per port pointing at a host name of its own whose A/AAAA records are the addresses
  // bound to that port.
  void commit_locked() {
    if (group_ == nullptr) {
      group_ = avahi_s_entry_group_new(server_, &MdnsCore::on_group, this);
      if (group_ == nullptr) {
        return;
      }
    } else {
      avahi_s_entry_group_reset(group_);
    }
    const std::string label = zbase32_encode(self_->id);
    bool any = false;
    for (const auto& advert : plan_adverts(*self_, settings_)) {
      const auto strings = encode_addr_txt(advert.addrs);
      if (strings.empty()) {
        continue;
      }
      AvahiRecord* txt = avahi_record_new_full(name_.c_str(), AVAHI_DNS_CLASS_IN,
                                               AVAHI_DNS_TYPE_TXT, settings_.ttl_seconds);
      if (txt == nullptr) {
        continue;
      }
      AvahiStringList* list = nullptr;
      for (auto it = strings.rbegin(); it != strings.rend(); ++it) {
        list = avahi_string_list_add(list, it->c_str());
      }
      txt->data.txt.string_list = list;
      if (!add_unique_locked(advert.interface, txt)) {
        continue;
      }
      any = true;
      std::map<unsigned short, std::vector<asio::ip::address>> by_port;
      for (const auto& a : advert.addrs) {
        if (const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a)) {
          by_port[ep->port()].push_back(ep->address());
        }
      }
      for (const auto& [port, ips] : by_port) {
        const std::string host = srv_host_name(label, port);
        AvahiRecord* srv = avahi_record_new_full(name_.c_str(), AVAHI_DNS_CLASS_IN,
                                                 AVAHI_DNS_TYPE_SRV, settings_.ttl_seconds);
        if (srv == nullptr) {
          continue;
        }
        srv->data.srv.priority = 0;
        srv->data.srv.weight = 0;
        srv->data.srv.port = port;
        srv->data.srv.name = avahi_strdup(host.c_str());
        if (!add_unique_locked(advert.interface, srv)) {
          continue;
        }
        for (const auto& ip : ips) {
          const bool v4 = ip.is_v4();
          AvahiRecord* rec = avahi_record_new_full(host.c_str(), AVAHI_DNS_CLASS_IN,
                                                   v4 ? AVAHI_DNS_TYPE_A : AVAHI_DNS_TYPE_AAAA,
                                                   settings_.ttl_seconds);
          if (rec == nullptr) {
            continue;
          }
          if (v4) {
            const auto bytes = ip.to_v4().to_bytes();
            std::memcpy(&rec->data.a.address.address, bytes.data(), bytes.size());
          } else {
            const auto bytes = ip.to_v6().to_bytes();
            std::memcpy(rec->data.aaaa.address.address, bytes.data(), bytes.size());
          }
          (void)add_unique_locked(advert.interface, rec);
        }
      }
    }
    if (!any) {
      return;
    }
    const std::string type(kMdnsServiceType);
    add_shared_ptr_locked(type, name_);
    // Lets browsers that enumerate service types find ours.
    add_shared_ptr_locked("_services._dns-sd._udp.local", type);
    (void)avahi_s_entry_group_commit(group_);
  }

  // Also run from the destructor, where no callback can be running any more.
  void teardown_locked() {
    if (server_ == nullptr) {
      return;
    }
    republish_.cancel();
    while (!pending_.empty()) {
      finish_locked(pending_.begin()->first, {},
                    std::unexpected(lookup_error(Error::Kind::Closed, "stopped")));
    }
    if (group_ != nullptr) {
      // Queues the goodbyes (TTL 0) for sending at once; flushed before the sockets close.
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
      poll_->run_due_timeouts();
    }
    avahi_server_free(server_);
    server_ = nullptr;
    poll_.reset();
  }

  asio::any_io_executor executor_;
  MdnsSettings settings_;
  std::unique_ptr<mdns_detail::AsioAvahiPoll> poll_;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  asio::steady_timer republish_;
  std::optional<EndpointAddr> self_;
  std::string name_;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::shared_ptr<MdnsPending>> pending_;
  std::vector<std::function<void()>> deferred_;
};

void mdns_start_resolve(const std::shared_ptr<MdnsCore>& core, const EndpointId& id,
                        asio::cancellation_slot slot, MdnsResolveHandler handler) {
  core->resolve(id, slot, std::move(handler));
}

asio::any_io_executor mdns_executor(const MdnsCore& core) {
  return core.executor();
}

}  // namespace detail

std::expected<std::shared_ptr<MdnsLookup>, Error> MdnsLookup::start(asio::any_io_executor executor,
                                                                    MdnsSettings settings) {
  auto core = std::make_shared<detail::MdnsCore>(std::move(executor), std::move(settings));
  if (auto err = core->start()) {
    return std::unexpected(std::move(*err));
  }
  return std::shared_ptr<MdnsLookup>(new MdnsLookup(std::move(core)));
}

MdnsLookup::MdnsLookup(std::shared_ptr<detail::MdnsCore> core) : core_(std::move(core)) {}

MdnsLookup::~MdnsLookup() {
  stop();
}

void MdnsLookup::publish(const EndpointAddr& self) {
  core_->publish(self);
}

asio::awaitable<std::expected<std::vector<TransportAddr>, Error>> MdnsLookup::resolve(
    const EndpointId& id) {
  auto [ec, result] = co_await async_resolve(id, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(lookup_error(Error::Kind::Closed, "cancelled"));
  }
  co_return std::move(result);
}

void MdnsLookup::stop() {
  core_->stop();
}

std::string MdnsLookup::advertised_name() const {
  return core_->advertised_name();
}

}  // namespace qel::transport
