// The endpoint's user handles (Endpoint, Incoming, Connecting) and its builder.

#include "qel/transport/endpoint.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>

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

EndpointAddr Endpoint::addr() const {
  EndpointAddr out(id());
  for (const auto& local : local_addrs()) {
    if (!local.address().is_unspecified()) {
      out.add(local);
      continue;
    }
    // A wildcard socket is reachable at every address of its family on this machine.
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
      if (ep.address().is_v6() && ep.address().to_v6().is_link_local())
        continue;
      ep.port(local.port());
      out.add(ep);
    }
    ::freeifaddrs(list);
  }
  return out;
}

const RelayConfig& Endpoint::relay() const {
  static const RelayConfig none = RelayDisabled{};
  return impl_ ? impl_->relay() : none;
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

struct ConnectionInternals {
  static std::shared_ptr<ConnImpl> impl(const Connection& c) { return c.impl_; }
};

bool start_key_update(const Connection& c) {
  auto* quic = dynamic_cast<QuicConnection*>(ConnectionInternals::impl(c).get());
  return quic && quic->start_key_update();
}

bool settled(const Connection& c) {
  auto* quic = dynamic_cast<QuicConnection*>(ConnectionInternals::impl(c).get());
  return quic && quic->settled();
}

}  // namespace detail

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
  auto config = config_ ? config_ : std::make_shared<const TransportConfig>();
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
  if (lookup_)
    lookup_->publish(endpoint.addr());
  return endpoint;
}

}  // namespace qel::transport
