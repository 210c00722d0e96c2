#include "qel/daemon/nethost.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/pairhost_meet.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/ratelimit.hpp"

namespace qel::nethost {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string NetHostError::display() const {
  return text;
}

std::string NetHostError::debug() const {
  switch (kind) {
    case Kind::Runtime:
      return "Runtime(" + quoted(text) + ")";
    case Kind::Bind:
      break;
  }
  return "Custom { kind: Other, error: " + quoted(text) + " }";
}

NetHost::NetHost(std::unique_ptr<runtime::Runtime> runtime, transport::Endpoint endpoint,
                 std::shared_ptr<NetShared> shared, identity::PublicKey host_key, SharedHook hook,
                 std::shared_ptr<MeshCallbacksCell> mesh_callbacks)
    : runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      host_key_(host_key),
      admission_hook_(std::move(hook)),
      mesh_callbacks_(std::move(mesh_callbacks)) {}

std::expected<NetHost, NetHostError> NetHost::start(NetHostConfig config) {
  // A loopback host never asks a time server; the switch stays set even if start-up fails.
  ntp::set_ntp_enabled(config.bind.kind != endpoint::EndpointBindMode::Kind::Loopback);

  runtime::RuntimeConfig rt_config;
  rt_config.workers = HOST_WORKERS;
  rt_config.thread_name = std::string(THREAD_NAME);
  auto built = runtime::Runtime::build(std::move(rt_config));
  if (!built) {
    return std::unexpected(NetHostError{NetHostError::Kind::Runtime, built.error().display()});
  }
  auto rt = std::make_unique<runtime::Runtime>(std::move(*built));

  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::NET_ALPN),
                                     endpoint::alpn(endpoint::PAIR_ALPN)};
  // The transport's share of the memory limit: its windows' growth and its connections.
  const MemoryShares shares = memory_shares(config.memory_limit);
  auto transport_config =
      std::make_shared<transport::TransportConfig>(*endpoint::transport_config());
  transport_config->receive_window_pool = shares.receive_window_pool;
  transport_config->max_incoming_connections = shares.max_connections;
  transport_config->max_incoming_per_address = shares.max_connections_per_address;
  auto bound = rt->block_on(endpoint::bind_endpoint(config.identity, config.relay.clone(),
                                                    config.no_mdns, std::move(alpns), config.bind,
                                                    std::move(transport_config)));
  if (!bound) {
    rt->shutdown();
    return std::unexpected(NetHostError{NetHostError::Kind::Bind, bound.error().display()});
  }
  transport::Endpoint ep = std::move(*bound);

  auto shared = std::make_shared<NetShared>();
  // No peer, admitted or not, can pin memory without bound, and one that has gone cannot keep
  // later peers out: its streams' buffers make room, oldest first.
  shared->stream_budget = std::make_shared<StreamBudget>(
      config.stream_budget.value_or(shares.stream_budget), shares.max_stream_entries);
  shared->stream_budget->set_reclaimer([weak = std::weak_ptr<NetShared>(shared)] {
    auto held = weak.lock();
    return held && evict_oldest_ended(*held);
  });
  shared->admission_limit = config.admission_limit;
  shared->pairing_timings = config.pairing_timings;
  shared->subscribers = std::move(config.subscribers);
  const identity::PublicKey host_key = config.identity.public_key();
  auto ceremony_lock = std::make_shared<pairhost::CeremonyLock>(ratelimit::PairingLimiter{});
  auto mesh_callbacks = std::make_shared<MeshCallbacksCell>();

  // Detached: the loop ends with the endpoint or with the runtime. The endpoint goes in twice:
  // once as the one accepted on, once as the one whose address admission hands to peers; a host
  // has one endpoint for both.
  (void)rt->spawn(
      accept_loop(ep, shared, ceremony_lock, mesh_callbacks, ep, config.admission_hook, host_key));
  pairhost::start_meet_host(rt->handle(), ep, std::move(config.relay), config.no_mdns, config.bind,
                            std::move(config.meet_hooks));
  ceremony_lock.reset();

  return NetHost(std::move(rt), std::move(ep), std::move(shared), host_key,
                 std::move(config.admission_hook), std::move(mesh_callbacks));
}

NetHost& NetHost::operator=(NetHost&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
    endpoint_ = std::move(other.endpoint_);
    shared_ = std::move(other.shared_);
    host_key_ = other.host_key_;
    admission_hook_ = std::move(other.admission_hook_);
    mesh_callbacks_ = std::move(other.mesh_callbacks_);
  }
  return *this;
}

NetHost::~NetHost() {
  release();
}

void NetHost::release() {
  // The runtime goes first, so that no task still uses the endpoint or the shared state.
  if (runtime_) {
    runtime_->shutdown();
    runtime_.reset();
  }
  endpoint_ = transport::Endpoint();
  shared_.reset();
  admission_hook_.reset();
  mesh_callbacks_.reset();
}

transport::EndpointAddr NetHost::endpoint_addr() const {
  return endpoint::endpoint_addr(endpoint_);
}

std::size_t NetHost::connection_count() const {
  return endpoint_.connection_count();
}

std::size_t NetHost::live_task_count() const {
  return runtime_ ? runtime_->live_task_count() : 0;
}

frame::SharedSubscriber NetHost::open_subscriber(platform::PipeWriter client) {
  return frame::start_subscriber(runtime_->handle(), std::move(client), shared_->subscribers);
}

std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> NetHost::take_stream(
    std::uint64_t stream_id, std::size_t max) {
  return nethost::take_stream(shared_, stream_id, max);
}

void NetHost::subscribe_events(frame::SharedSubscriber subscriber) {
  // The one it replaces is let go outside the lock; its writer sends what it still holds.
  shared_->events.with([&](frame::EventRing& ring) { std::swap(ring.subscriber, subscriber); });
}

}  // namespace qel::nethost
