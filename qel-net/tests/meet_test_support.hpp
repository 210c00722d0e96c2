#pragma once

// Test support for the meeting point: an in-process address lookup that stands in for the
// local-network lookup, so that probes which dial an id alone resolve it without multicast, and a
// few endpoint helpers. Shared by the qel-net and qel-daemon tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/rendezvous.hpp"
#include "qel/proto/identity.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::meettest {

using namespace std::chrono_literals;

// Every endpoint that a lookup of this table was given to publishes its address here while it
// is open; a resolve answers from it. Per id, a resolve can be delayed or held until cancelled.
class LookupTable {
 public:
  struct Behaviour {
    std::chrono::milliseconds delay{0};
    bool stall = false;  // wait until cancelled
  };

  void set_behaviour(const transport::EndpointId& id, Behaviour b) {
    std::lock_guard lock(mutex_);
    behaviour_[id] = b;
  }
  bool published(const transport::EndpointId& id) const {
    std::lock_guard lock(mutex_);
    return addrs_.contains(id);
  }
  int resolves(const transport::EndpointId& id) const {
    std::lock_guard lock(mutex_);
    auto it = resolves_.find(id);
    return it == resolves_.end() ? 0 : it->second;
  }
  int cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  void publish(const transport::EndpointAddr& self) {
    std::lock_guard lock(mutex_);
    addrs_[self.id] = self.addrs;
  }
  void withdraw(const transport::EndpointId& id) {
    std::lock_guard lock(mutex_);
    addrs_.erase(id);
  }

  asio::awaitable<std::expected<std::vector<transport::TransportAddr>, transport::Error>> resolve(
      transport::EndpointId id) {
    Behaviour b;
    {
      std::lock_guard lock(mutex_);
      ++resolves_[id];
      if (auto it = behaviour_.find(id); it != behaviour_.end()) {
        b = it->second;
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(b.stall ? std::chrono::milliseconds(std::chrono::hours(1)) : b.delay);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      ++cancelled_;
      throw;
    }
    std::lock_guard lock(mutex_);
    auto it = addrs_.find(id);
    if (it == addrs_.end()) {
      co_return std::unexpected(
          transport::Error{transport::Error::Kind::Connect, "not in the lookup table"});
    }
    co_return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<transport::EndpointId, std::vector<transport::TransportAddr>> addrs_;
  std::map<transport::EndpointId, Behaviour> behaviour_;
  std::map<transport::EndpointId, int> resolves_;
  int cancelled_ = 0;
};

class TableLookup final : public transport::AddressLookup {
 public:
  explicit TableLookup(std::shared_ptr<LookupTable> table) : table_(std::move(table)) {}
  void publish(const transport::EndpointAddr& self) override {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    self_ = self.id;
    table_->publish(self);
  }
  asio::awaitable<std::expected<std::vector<transport::TransportAddr>, transport::Error>> resolve(
      const transport::EndpointId& id) override {
    return table_->resolve(id);
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    if (!stopped_ && self_) {
      table_->withdraw(*self_);
    }
    stopped_ = true;
  }

 private:
  std::shared_ptr<LookupTable> table_;
  std::mutex mutex_;
  std::optional<transport::EndpointId> self_;
  bool stopped_ = false;
};

// The id of the meeting point that serves `name` during `step`.
inline transport::EndpointId meeting_point_id(std::string_view name, std::uint64_t step) {
  return meet::derive_rendezvous_id(rendezvous::rendezvous_digest(name, step))
      .public_key()
      .to_bytes();
}

// Makes every endpoint bound with no_mdns = false use `table` as its local-network lookup.
inline void use_lookup_table(const std::shared_ptr<LookupTable>& table) {
  endpoint::set_local_lookup_factory(
      [table](asio::any_io_executor)
          -> std::expected<std::shared_ptr<transport::AddressLookup>, transport::Error> {
        return std::make_shared<TableLookup>(table);
      });
}

// A loopback endpoint with a fresh identity and no relays.
inline asio::awaitable<transport::Endpoint> bind_loopback(std::string_view alpn, bool no_mdns) {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(alpn)};
  auto bound = co_await endpoint::bind_endpoint(
      identity::Identity::generate(), endpoint::RelayChoice::disabled(), no_mdns, std::move(alpns),
      endpoint::EndpointBindMode::loopback());
  if (!bound) {
    throw std::runtime_error("test endpoint bind: " + bound.error().display());
  }
  co_return *bound;
}

// Completes the handshake of every incoming attempt and keeps the connections, as the network
// host's accept loop would; counts them.
inline asio::awaitable<void> accept_all(transport::Endpoint ep,
                                        std::shared_ptr<std::atomic<int>> accepted) {
  std::vector<transport::Connection> kept;
  for (;;) {
    auto incoming = co_await endpoint::accept_incoming(ep);
    if (!incoming) {
      co_return;
    }
    auto connecting = co_await incoming->accept();
    if (!connecting) {
      continue;
    }
    auto conn = co_await connecting->handshake();
    if (conn) {
      ++*accepted;
      kept.push_back(std::move(*conn));
    }
  }
}

}  // namespace qel::meettest
