// Binding endpoints with the system's settings, and the endpoint address JSON form.

#include "qel/net/endpoint.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "qel/platform/text.hpp"
#include "qel/transport/mdns.hpp"

namespace qel::endpoint {

namespace {

// A function-local static, so it exists before any caller locks it. The factory slot is read and
// replaced only while this mutex is held, so a bind copying the factory never sees a half-assigned
// function.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}

// The stock factory starts an mDNS address lookup on the executor it is handed. A start failure
// passes through as the transport error, which bind_endpoint turns into a Bind error carrying that
// error's text.
LocalLookupFactory default_factory() {
  return [](asio::any_io_executor ex)
             -> std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error> {
    auto lookup = transport::MdnsLookup::start(std::move(ex));
    if (!lookup) {
      return std::unexpected(std::move(lookup.error()));
    }
    return std::shared_ptr<transport::AddressLookup>(std::move(*lookup));
  };
}

// Initialised with the mDNS default on first use. It is meant to be touched only under
// factory_mutex, by current_factory and set_local_lookup_factory.
LocalLookupFactory& factory_slot() {
  static LocalLookupFactory factory = default_factory();
  return factory;
}

// Returns a copy, so the factory runs after the lock is released. A later set_local_lookup_factory
// does not affect a bind that already holds its copy.
LocalLookupFactory current_factory() {
  std::lock_guard lock(factory_mutex());
  return factory_slot();
}

jsonio::JsonError addr_error(std::string text) {
  return jsonio::JsonError{std::move(text)};
}

// Case folding covers ASCII letters only; every other byte must match exactly. For example,
// "HTTPS" equals "https", but "HTTPSS" fails on length.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A relay server is reached over HTTP: the value must be an absolute http or https URL with a
// host, written without spaces or control characters.
bool is_relay_url(std::string_view text) {
  // Any byte at or below 0x20 (space and controls) or 0x7f rejects the whole text. Bytes from 0x80
  // up pass because they are compared as unsigned.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return false;
  }
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view scheme = text.substr(0, colon);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
    return false;
  }
  std::string_view authority = text.substr(colon + 3);
  // The authority ends at the first '/', '?' or '#'. With none present, it runs to the end of the
  // text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info is dropped up to the last '@', so "a@b@host:1" leaves "host:1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets, up to the first ']'. For "[::1]:8080", host is
  // "[::1]" and the rest is ":8080". A missing ']' fails.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(0, close + 1);
  } else {
    // An unbracketed host runs up to the first ':'. For "h:443", the host is "h".
    host = authority.substr(0, authority.find(':'));
  }
  // Whatever follows the host must be empty or a ':' followed only by digits. A bare ':' also
  // passes, since all_of over no characters is true. The port's numeric range is not checked.
  const std::string_view rest = authority.substr(host.size());
  if (!rest.empty() &&
      (rest.front() != ':' ||
       !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    return false;
  }
  return !host.empty() && host != "[]";
}

// Writes a single-key object named after the address kind: "Relay", "Ip" or "Custom". These are
// the keys transport_addr_from_json reads back. Custom data is written as hex.
jsonio::Json transport_addr_json(const transport::TransportAddr& addr) {
  jsonio::Json element = jsonio::Json::object();
  if (const auto* relay = std::get_if<transport::RelayUrl>(&addr)) {
    element["Relay"] = relay->url;
  } else if (const auto* ip = std::get_if<asio::ip::udp::endpoint>(&addr)) {
    element["Ip"] = transport::to_string(*ip);
  } else {
    const auto& custom = std::get<transport::CustomAddr>(addr);
    element["Custom"] = {{"kind", custom.kind}, {"data", identity::to_hex(custom.data)}};
  }
  return element;
}

std::expected<transport::TransportAddr, jsonio::JsonError> transport_addr_from_json(
    const jsonio::Json& element) {
  // Exactly one key is required; that key alone picks the address kind. An empty object or one
  // with two keys fails here.
  if (!element.is_object() || element.size() != 1) {
    return std::unexpected(addr_error("endpoint address element must be an object with one key"));
  }
  const auto only = element.begin();
  const std::string& key = only.key();
  const jsonio::Json& value = only.value();
  if (key == "Ip") {
    if (!value.is_string()) {
      return std::unexpected(addr_error("\"Ip\" must be a string"));
    }
    // Parsing is left to transport::parse_socket_addr, and its error text is appended to the
    // message.
    auto ip = transport::parse_socket_addr(value.get_ref<const std::string&>());
    if (!ip) {
      return std::unexpected(addr_error("invalid socket address: " + ip.error().display()));
    }
    return *ip;
  }
  if (key == "Relay") {
    if (!value.is_string()) {
      return std::unexpected(addr_error("\"Relay\" must be a string"));
    }
    const auto& url = value.get_ref<const std::string&>();
    // A relay URL is checked with is_relay_url and kept exactly as written, case included.
    if (!is_relay_url(url)) {
      return std::unexpected(addr_error("\"Relay\" must be an http or https URL"));
    }
    return transport::RelayUrl{url};
  }
  if (key == "Custom") {
    // For a non-object value both lookups give end(), so it falls into the same error as a missing
    // key. "kind" must be an unsigned JSON integer and "data" a string.
    const auto kind = value.is_object() ? value.find("kind") : value.end();
    const auto data = value.is_object() ? value.find("data") : value.end();
    if (kind == value.end() || data == value.end() || !kind->is_number_unsigned() ||
        !data->is_string()) {
      return std::unexpected(addr_error("\"Custom\" must hold \"kind\" and \"data\""));
    }
    auto bytes = platform::from_hex(data->get_ref<const std::string&>());
    if (!bytes) {
      return std::unexpected(addr_error("\"Custom\" data is not hex"));
    }
    return transport::CustomAddr{kind->get<std::uint64_t>(), std::move(*bytes)};
  }
  return std::unexpected(addr_error("unknown endpoint address kind " + platform::debug_quote(key)));
}

}  // namespace

// The ALPN identifier is the id text's bytes as they are, with no terminator or length prefix.
Bytes alpn(std::string_view id) {
  return Bytes(id.begin(), id.end());
}

// Only the Bind and Connect kinds produce text. The empty string after the switch is reached only
// for a kind value outside the enum.
std::string EndpointError::display() const {
  switch (kind) {
    case Kind::Bind:
      return "endpoint bind failed: " + text;
    case Kind::Connect:
      return "connect failed: " + text;
  }
  return {};
}

std::string EndpointError::debug() const {
  return std::string(kind == Kind::Bind ? "Bind" : "Connect") + "(" + platform::debug_quote(text) +
         ")";
}

// Affects only binds that fetch the factory afterwards. An endpoint already bound keeps the lookup
// it was built with.
void set_local_lookup_factory(LocalLookupFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

// Puts the mDNS lookup back as the factory.
void reset_local_lookup_factory() {
  set_local_lookup_factory(default_factory());
}

// A fresh config is built on each call. The 15 s keep-alive is below the 60 s idle timeout, so a
// quiet connection is pinged before it would be dropped. The pool of 32 << 20 is 33,554,432 bytes
// (32 MiB).
std::shared_ptr<const transport::TransportConfig> transport_config() {
  auto config = std::make_shared<transport::TransportConfig>();
  config->keep_alive_interval = std::chrono::seconds(15);
  config->max_idle_timeout = std::chrono::seconds(60);
  // A joiner or a meeting point receives small frames only: its connections' windows need little
  // room to grow. The network host sets its own share (nethost::memory_shares).
  config->receive_window_pool = std::uint64_t{32} << 20;
  return config;
}

// Configures the builder as follows: key, ALPNs, config (transport_config() when none is given),
// listen addresses, relay and address lookup, then binds. Every failure along the way becomes
// EndpointError::Bind with the cause's display text.
asio::awaitable<std::expected<transport::Endpoint, EndpointError>> bind_endpoint(
    const identity::Identity& identity, RelayChoice relay, bool no_mdns, std::vector<Bytes> alpns,
    EndpointBindMode bind, std::shared_ptr<const transport::TransportConfig> config) {
  const transport::SecretKey secret = identity.secret_bytes();
  transport::EndpointBuilder builder;
  builder.secret_key(secret);
  builder.alpns(std::move(alpns));
  builder.transport_config(config ? std::move(config) : transport_config());

  switch (bind.kind) {
    case EndpointBindMode::Kind::Default:
      break;
    case EndpointBindMode::Kind::Loopback:
      builder.clear_ip_addrs();
      for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
        if (auto added = builder.add_ip_addr(text); !added) {
          co_return std::unexpected(EndpointError::bind(added.error().display()));
        }
      }
      builder.port_mapping(false);
      break;
    // Port listens on the IPv4 and IPv6 wildcard addresses with the same given port number. A
    // failure on either address stops the bind.
    case EndpointBindMode::Kind::Port: {
      builder.clear_ip_addrs();
      const std::string port = std::to_string(bind.port);
      for (const std::string& text : {"0.0.0.0:" + port, "[::]:" + port}) {
        if (auto added = builder.add_ip_addr(text); !added) {
          co_return std::unexpected(EndpointError::bind(added.error().display()));
        }
      }
      break;
    }
  }

  // Default leaves the builder's own relay setting as it is. Custom moves the caller's relay map
  // into the builder.
  switch (relay.kind) {
    case RelayChoice::Kind::Default:
      break;
    case RelayChoice::Kind::Custom:
      builder.relay(transport::RelayCustom{std::move(relay.map)});
      break;
    case RelayChoice::Kind::Disabled:
      builder.relay(transport::RelayDisabled{});
      break;
  }

  auto executor = co_await asio::this_coro::executor;
  // With no_mdns, no address lookup is created at all. Otherwise the current factory is copied
  // under the lock and called with this coroutine's executor.
  if (!no_mdns) {
    auto lookup = current_factory()(executor);
    if (!lookup) {
      co_return std::unexpected(EndpointError::bind(lookup.error().display()));
    }
    builder.address_lookup(std::move(*lookup));
  }

  auto bound = co_await builder.bind(executor);
  if (!bound) {
    co_return std::unexpected(EndpointError::bind(bound.error().display()));
  }
  co_return std::move(*bound);
}

asio::awaitable<std::expected<transport::Connection, EndpointError>> connect_endpoint(
    transport::Endpoint endpoint, transport::EndpointAddr peer, Bytes alpn_id) {
  // The endpoint is taken by value. On failure, the error keeps the transport's peer_close flag
  // alongside its text.
  auto connection = co_await endpoint.connect(std::move(peer), std::move(alpn_id));
  if (!connection) {
    co_return std::unexpected(
        EndpointError::connect(connection.error().display(), connection.error().peer_close));
  }
  co_return std::move(*connection);
}

asio::awaitable<std::optional<transport::Incoming>> accept_incoming(transport::Endpoint endpoint) {
  co_return co_await endpoint.accept();
}

asio::awaitable<void> close_endpoint(transport::Endpoint endpoint) {
  co_await endpoint.close();
}

transport::EndpointAddr endpoint_addr(const transport::Endpoint& endpoint) {
  return endpoint.addr();
}

identity::PublicKey node_public_key(const transport::Endpoint& endpoint) {
  // The transport only binds with an Ed25519 key, so its id always decodes.
  return *identity::PublicKey::from_bytes(endpoint.id());
}

std::string node_id_hex(const transport::Endpoint& endpoint) {
  return identity::public_key_hex(node_public_key(endpoint));
}

// Only paths marked held contribute addresses. The id is always set, so a connection with no held
// path gives an address that carries only the id.
transport::EndpointAddr remote_endpoint_addr(const transport::Connection& connection) {
  transport::EndpointAddr addr(connection.remote_id());
  for (const auto& path : connection.paths()) {
    if (path.held) {
      addr.add(path.remote);
    }
  }
  return addr;
}

// The shape is {"id": hex of the endpoint id, "addrs": [one single-key object per address]}, in
// the address list's order.
jsonio::Json addr_to_json(const transport::EndpointAddr& addr) {
  jsonio::Json addrs = jsonio::Json::array();
  for (const auto& a : addr.addrs) {
    addrs.push_back(transport_addr_json(a));
  }
  return jsonio::Json{{"id", identity::to_hex(addr.id)}, {"addrs", std::move(addrs)}};
}

// Checks run in a fixed order: object, "id" present, "addrs" present, id is a string, the hex has
// exactly the EndpointId length, the bytes form a valid public key, then addrs is an array. The
// first failing check or element rejects the whole document. An empty array gives an id-only
// address.
std::expected<transport::EndpointAddr, jsonio::JsonError> addr_from_json(const jsonio::Json& json) {
  if (!json.is_object()) {
    return std::unexpected(addr_error("endpoint address must be an object"));
  }
  const auto id = json.find("id");
  if (id == json.end()) {
    return std::unexpected(addr_error("missing field `id`"));
  }
  const auto addrs = json.find("addrs");
  if (addrs == json.end()) {
    return std::unexpected(addr_error("missing field `addrs`"));
  }
  if (!id->is_string()) {
    return std::unexpected(addr_error("endpoint id must be a string"));
  }
  auto id_bytes = platform::from_hex(id->get_ref<const std::string&>());
  if (!id_bytes || id_bytes->size() != transport::EndpointId{}.size()) {
    return std::unexpected(addr_error("endpoint id must be 64 hex digits"));
  }
  transport::EndpointId endpoint_id;
  std::copy(id_bytes->begin(), id_bytes->end(), endpoint_id.begin());
  // The key is decoded only to validate it; the raw endpoint_id is what gets stored.
  if (auto key = identity::PublicKey::from_bytes(endpoint_id); !key) {
    return std::unexpected(addr_error("invalid endpoint id: " + key.error().display()));
  }
  if (!addrs->is_array()) {
    return std::unexpected(addr_error("endpoint addresses must be an array"));
  }
  transport::EndpointAddr out(endpoint_id);
  for (const auto& element : *addrs) {
    auto a = transport_addr_from_json(element);
    if (!a) {
      return std::unexpected(std::move(a.error()));
    }
    out.add(std::move(*a));
  }
  return out;
}

namespace {

// The address alone: no port, no scope.
asio::ip::address bare(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    return asio::ip::address_v6(v6.to_bytes());
  }
  return addr;
}

bool is_loopback(const asio::ip::address& addr) {
  return bare(addr).is_loopback();
}

// Only IPv6 link-local addresses (fe80::/10) count here. IPv4 link-local addresses are treated as
// ordinary ones.
bool is_link_local(const asio::ip::address& addr) {
  const auto b = bare(addr);
  return b.is_v6() && b.to_v6().is_link_local();
}

// Lists the host's interfaces anew on every call. A getifaddrs failure reads as "not ours". Only
// same-family entries are compared, each sockaddr is copied out before its address bytes are read,
// and the scan stops at the first match.
bool is_own_address(const asio::ip::address& addr) {
  const auto wanted = bare(addr);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return false;
  }
  bool found = false;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) {
      continue;
    }
    if (it->ifa_addr->sa_family == AF_INET && wanted.is_v4()) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin.sin_addr, b.size());
      found = asio::ip::address_v4(b) == wanted.to_v4();
    } else if (it->ifa_addr->sa_family == AF_INET6 && wanted.is_v6()) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      found = asio::ip::address_v6(b) == wanted.to_v6();
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The IP addresses the connection's held paths come from.
std::vector<asio::ip::udp::endpoint> path_ips(const transport::Connection& connection) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& path : connection.paths()) {
    if (const auto* ep = std::get_if<asio::ip::udp::endpoint>(&path.remote); ep && path.held) {
      out.push_back(*ep);
    }
  }
  return out;
}

}  // namespace

// True when any held IP path comes from a loopback address or from one of this host's interface
// addresses. A connection with only relay paths gives false.
bool peer_on_this_machine(const transport::Connection& connection) {
  const auto ips = path_ips(connection);
  return std::any_of(ips.begin(), ips.end(), [](const asio::ip::udp::endpoint& ep) {
    return is_loopback(ep.address()) || is_own_address(ep.address());
  });
}

// A peer on this machine gets the address whole; any other peer gets it through
// addr_for_elsewhere.
transport::EndpointAddr addr_for_peer(const transport::EndpointAddr& addr,
                                      const transport::Connection& connection) {
  if (peer_on_this_machine(connection)) {
    return addr;
  }
  return addr_for_elsewhere(addr);
}

transport::EndpointAddr addr_for_elsewhere(const transport::EndpointAddr& addr) {
  transport::EndpointAddr out(addr.id);
  for (const auto& a : addr.addrs) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    if (ep == nullptr || (!is_loopback(ep->address()) && !is_link_local(ep->address()))) {
      out.add(a);
    }
  }
  return out;
}

// Cleans an address received from a remote peer: loopback entries are dropped. Link-local entries
// are kept only when some held link-local path has a nonzero scope, and they are rewritten to that
// scope, because the peer's own scope id names its interface, not ours. With several such paths,
// the last one wins.
transport::EndpointAddr addr_from_peer(const transport::EndpointAddr& addr,
                                       const transport::Connection& connection) {
  if (peer_on_this_machine(connection)) {
    return addr;
  }
  // A peer reached over a link-local path shares that link with us.
  unsigned link_scope = 0;
  for (const auto& ep : path_ips(connection)) {
    if (is_link_local(ep.address()) && ep.address().to_v6().scope_id() != 0) {
      link_scope = ep.address().to_v6().scope_id();
    }
  }
  transport::EndpointAddr out(addr.id);
  for (const auto& a : addr.addrs) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    if (ep == nullptr) {
      out.add(a);
    } else if (is_loopback(ep->address())) {
      continue;
    } else if (is_link_local(ep->address())) {
      if (link_scope != 0) {
        auto v6 = ep->address().to_v6();
        v6.scope_id(link_scope);
        out.add(asio::ip::udp::endpoint(v6, ep->port()));
      }
    } else {
      out.add(a);
    }
  }
  return out;
}

// When the address holds at least one IP that is not unspecified, loopback, link-local or one of
// this host's own, its loopback entries are removed and link-local ones kept. Otherwise it is
// returned unchanged, so an address with only local entries can still be dialled over loopback.
// Each IP checked may enumerate the interfaces once.
transport::EndpointAddr addr_to_dial(const transport::EndpointAddr& addr) {
  const bool elsewhere = std::any_of(addr.addrs.begin(), addr.addrs.end(), [](const auto& a) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    return ep != nullptr && !ep->address().is_unspecified() && !is_loopback(ep->address()) &&
           !is_link_local(ep->address()) && !is_own_address(ep->address());
  });
  if (!elsewhere) {
    return addr;
  }
  transport::EndpointAddr out(addr.id);
  for (const auto& a : addr.addrs) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    if (ep == nullptr || !is_loopback(ep->address())) {
      out.add(a);
    }
  }
  return out;
}

}  // namespace qel::endpoint
