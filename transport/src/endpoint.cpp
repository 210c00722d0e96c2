// The endpoint's user handles (Endpoint, Incoming, Connecting) and its builder.

#include "qel/transport/endpoint.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <sodium.h>

#include "detail/backend.hpp"
#include "detail/quic_common.hpp"
#include "detail/quic_connection.hpp"
#include "detail/quic_endpoint.hpp"
#include "detail/tls.hpp"
#include "qel/transport/detail/inject.hpp"

namespace qel::transport {

using detail::EndpointImpl;
using detail::IncomingImpl;

// The handles' asynchronous operations are plain functions that hand a copy of the implementation
// to a coroutine: the coroutine starts later (when it is awaited or spawned) and must not reach
// back into a handle the caller may have dropped or moved by then.

Incoming::Incoming(std::shared_ptr<detail::IncomingImpl> impl) : impl_(std::move(impl)) {}

TransportAddr Incoming::remote_addr() const {
  if (!impl_)
    return asio::ip::udp::endpoint();
  return impl_->remote();
}

asio::awaitable<std::expected<Connecting, Error>> Incoming::accept() {
  return IncomingImpl::accept(impl_);
}

void Incoming::refuse() {
  auto impl = std::move(impl_);
  // Dropping the last reference of an attempt that was never handed out refuses it.
}

Connecting::Connecting(std::shared_ptr<detail::IncomingImpl> impl) : impl_(std::move(impl)) {}

asio::awaitable<std::expected<Connection, Error>> Connecting::handshake() {
  return IncomingImpl::handshake(impl_);
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointImpl> impl) {
  if (!impl)
    return;
  impl_ = detail::user_handle(impl);
  impl->set_user_token(impl_);
}

EndpointId Endpoint::id() const {
  return impl_ ? impl_->identity().public_key() : EndpointId{};
}

std::vector<asio::ip::udp::endpoint> Endpoint::local_addrs() const {
  if (!impl_)
    return {};
  return impl_->local_addrs();
}

namespace {

// The id and every bound socket's address with its real port; a wildcard socket stands for every
// address of its family on this machine, IPv6 link-local ones (scoped to their interface) only
// with `link_local`.
EndpointAddr bound_addr(const Endpoint& endpoint, bool link_local) {
  EndpointAddr out(endpoint.id());
  for (const auto& local : endpoint.local_addrs()) {
    if (!local.address().is_unspecified()) {
      out.add(local);
      continue;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      continue;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr)
        continue;
      int fam = i->ifa_addr->sa_family;
      if ((fam == AF_INET) != local.address().is_v4() || (fam != AF_INET && fam != AF_INET6)) {
        continue;
      }
      auto ep = detail::from_sockaddr(i->ifa_addr);
      if (!link_local && ep.address().is_v6() && ep.address().to_v6().is_link_local())
        continue;
      ep.port(local.port());
      out.add(ep);
    }
    ::freeifaddrs(list);
  }
  return out;
}

}  // namespace

EndpointAddr Endpoint::addr() const {
  return bound_addr(*this, false);
}

bool Endpoint::is_closed() const {
  return impl_ ? impl_->is_closed() : true;
}

std::size_t Endpoint::connection_count() const {
  return impl_ ? impl_->connection_count() : 0;
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(EndpointAddr peer, Bytes alpn) {
  return EndpointImpl::connect(impl_, std::move(peer), std::move(alpn));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  return EndpointImpl::accept(impl_);
}

namespace {

asio::awaitable<void> close_endpoint(std::shared_ptr<EndpointImpl> impl) {
  if (impl)
    impl->released();
  co_return;
}

// Binds a copy of the builder's settings: the builder may be gone by the time this starts.
asio::awaitable<std::expected<Endpoint, Error>> bind_copy(EndpointBuilder builder,
                                                          asio::any_io_executor ex) {
  co_return builder.bind_now(std::move(ex));
}

}  // namespace

asio::awaitable<void> Endpoint::close() {
  return close_endpoint(impl_);
}

namespace detail {

struct EndpointInternals {
  static std::shared_ptr<EndpointImpl> impl(const Endpoint& ep) { return ep.impl_; }
};

std::size_t handshakes_given_up(const Endpoint& ep) {
  auto impl = EndpointInternals::impl(ep);
  return impl ? impl->handshakes_given_up() : 0;
}

bool inject_datagram(const Endpoint& ep, const asio::ip::udp::endpoint& from,
                     std::span<const std::uint8_t> datagram) {
  auto impl = EndpointInternals::impl(ep);
  return impl && impl->inject(from, datagram);
}

std::uint64_t receive_pool_available(const Endpoint& ep) {
  auto impl = EndpointInternals::impl(ep);
  return impl ? impl->receive_pool()->available() : 0;
}

std::vector<std::uint8_t> mint_connection_id(const Endpoint& ep) {
  auto impl = EndpointInternals::impl(ep);
  if (!impl)
    return {};
  ngtcp2_cid cid;
  impl->new_connection_id(cid);
  return {cid.data, cid.data + cid.datalen};
}

struct ConnectionInternals {
  static std::shared_ptr<ConnImpl> impl(const Connection& c) { return c.impl_; }
};

bool start_key_update(const Connection& c) {
  auto* quic = dynamic_cast<QuicConnection*>(ConnectionInternals::impl(c).get());
  return quic && quic->start_key_update();
}

std::uint64_t receive_window(const Connection& c) {
  auto* quic = dynamic_cast<QuicConnection*>(ConnectionInternals::impl(c).get());
  return quic ? quic->receive_window() : 0;
}

bool settled(const Connection& c) {
  auto* quic = dynamic_cast<QuicConnection*>(ConnectionInternals::impl(c).get());
  return quic && quic->settled();
}

}  // namespace detail

namespace {

// The largest value a QUIC variable-length integer carries: windows are sent as such.
constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
// The most streams of one kind a QUIC connection can ever have.
constexpr std::uint64_t kMaxStreams = std::uint64_t{1} << 60;
// The transport counts time in nanoseconds and adds durations to the clock's readings; this
// keeps every sum far from overflowing (about 146 years).
constexpr std::chrono::milliseconds kLongestDuration{(std::int64_t{1} << 62) / 1000000};

Error invalid(std::string text) {
  return Error{Error::Kind::InvalidArgument, "transport config: " + std::move(text)};
}

std::string millis(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::expected<void, Error> check_transport_config(const TransportConfig& config) {
  struct Duration {
    const char* name;
    std::chrono::milliseconds value;
    bool zero_allowed;
  };
  const Duration durations[] = {
      {"keep_alive_interval", config.keep_alive_interval, true},
      {"max_idle_timeout", config.max_idle_timeout, false},
      {"handshake_timeout", config.handshake_timeout, false},
  };
  for (const auto& d : durations) {
    if (d.value.count() < 0 || (d.value.count() == 0 && !d.zero_allowed)) {
      return std::unexpected(invalid(std::string(d.name) + " is " + millis(d.value) +
                                     "; it must be " +
                                     (d.zero_allowed ? "0 (off) or positive" : "positive")));
    }
    if (d.value > kLongestDuration) {
      return std::unexpected(invalid(std::string(d.name) + " is " + millis(d.value) +
                                     "; the longest the transport can count is " +
                                     millis(kLongestDuration)));
    }
  }
  if (config.keep_alive_interval.count() > 0 &&
      config.keep_alive_interval >= config.max_idle_timeout) {
    return std::unexpected(invalid("keep_alive_interval (" + millis(config.keep_alive_interval) +
                                   ") is not shorter than max_idle_timeout (" +
                                   millis(config.max_idle_timeout) +
                                   "); a quiet connection would time out before its keep-alive"));
  }
  struct Count {
    const char* name;
    std::uint64_t value;
    std::uint64_t most;
    const char* if_zero;
  };
  const Count counts[] = {
      {"stream_receive_window", config.stream_receive_window, kMaxVarint,
       "a peer could never send on a stream"},
      {"connection_receive_window", config.connection_receive_window, kMaxVarint,
       "a peer could never send stream data"},
      {"initial_connection_receive_window", config.initial_connection_receive_window, kMaxVarint,
       "a peer could never send stream data"},
      {"max_concurrent_bidi_streams", config.max_concurrent_bidi_streams, kMaxStreams,
       "a peer could never open a stream"},
      {"max_incoming_connections", config.max_incoming_connections, SIZE_MAX,
       "no peer could ever connect"},
      {"max_incoming_per_address", config.max_incoming_per_address, SIZE_MAX,
       "no peer could ever connect"},
  };
  for (const auto& c : counts) {
    if (c.value == 0)
      return std::unexpected(invalid(std::string(c.name) + " is 0; " + c.if_zero));
    if (c.value > c.most) {
      return std::unexpected(invalid(std::string(c.name) + " is " + std::to_string(c.value) +
                                     "; QUIC carries at most " + std::to_string(c.most)));
    }
  }
  return {};
}

EndpointBuilder::EndpointBuilder()
    : bind_addrs_{asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0),
                  asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)},
      relay_(RelayDefault{}) {}

EndpointBuilder& EndpointBuilder::secret_key(const SecretKey& secret) {
  secret_ = secret;
  return *this;
}
EndpointBuilder& EndpointBuilder::alpns(std::vector<Bytes> ids) {
  alpns_ = std::move(ids);
  return *this;
}
EndpointBuilder& EndpointBuilder::transport_config(std::shared_ptr<const TransportConfig> config) {
  config_ = std::move(config);
  return *this;
}
EndpointBuilder& EndpointBuilder::clear_ip_addrs() {
  bind_addrs_.clear();
  defaults_ = false;
  return *this;
}
std::expected<void, Error> EndpointBuilder::add_ip_addr(std::string_view text) {
  auto ep = parse_socket_addr(text);
  if (!ep)
    return std::unexpected(ep.error());
  add_ip_addr(*ep);
  return {};
}
EndpointBuilder& EndpointBuilder::add_ip_addr(const asio::ip::udp::endpoint& ep) {
  if (defaults_) {
    bind_addrs_.clear();
    defaults_ = false;
  }
  if (std::find(bind_addrs_.begin(), bind_addrs_.end(), ep) == bind_addrs_.end()) {
    bind_addrs_.push_back(ep);
  }
  return *this;
}
EndpointBuilder& EndpointBuilder::relay(RelayConfig config) {
  relay_ = std::move(config);
  return *this;
}
EndpointBuilder& EndpointBuilder::address_lookup(std::shared_ptr<AddressLookup> lookup) {
  lookup_ = std::move(lookup);
  return *this;
}
EndpointBuilder& EndpointBuilder::port_mapping(bool enabled) {
  port_mapping_ = enabled;
  return *this;
}

asio::awaitable<std::expected<Endpoint, Error>> EndpointBuilder::bind(
    asio::any_io_executor ex) const {
  return bind_copy(*this, std::move(ex));
}

std::expected<Endpoint, Error> EndpointBuilder::bind_now(asio::any_io_executor ex) const {
  auto config = config_ ? config_ : std::make_shared<const TransportConfig>();
  if (auto ok = check_transport_config(*config); !ok)
    return std::unexpected(ok.error());
  if (sodium_init() < 0)
    return std::unexpected(Error{Error::Kind::Bind, "libsodium unavailable"});
  SecretKey secret{};
  if (secret_) {
    secret = *secret_;
  } else {
    randombytes_buf(secret.data(), secret.size());
  }
  auto identity = detail::TlsIdentity::create(secret);
  if (!identity)
    return std::unexpected(Error{Error::Kind::Bind, identity.error()});
  if (bind_addrs_.empty())
    return std::unexpected(Error{Error::Kind::Bind, "no bind addresses"});
  auto impl = std::make_shared<EndpointImpl>(ex, *identity, alpns_, config, relay_, lookup_);
  impl->derive_reset_secret(secret);
  auto opened = impl->open_sockets(bind_addrs_);
  if (!opened && defaults_ && impl->socket_count() == 1) {
    // The default IPv6 wildcard is optional: a machine without IPv6 still binds IPv4.
    opened = {};
  }
  if (!opened)
    return std::unexpected(opened.error());
  impl->start();
  Endpoint endpoint(impl);
  // Peers on a link reach us at our link-local address there too, and where a link has nothing
  // else (no router, no DHCP) only there; the lookup advertises each of them on its own link.
  if (lookup_)
    lookup_->publish(bound_addr(endpoint, true));
  return endpoint;
}

}  // namespace qel::transport
