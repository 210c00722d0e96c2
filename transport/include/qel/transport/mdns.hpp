#pragma once

// Local-network address lookup over multicast DNS.
//
// Each endpoint that takes part runs its own embedded mDNS responder (avahi-core) driven by the
// endpoint's asio executor: no thread of its own, no system daemon. On each interface the endpoint
// is advertised as one TXT record, cache-flush set, at
//
//     <z-base-32 of the 32-byte endpoint id>._qel-peer._udp.local
//
// whose strings are "a=<ip:port>" per direct address and "r=<url>" per relay URL, beside one SRV
// record pointing at "<z-base-32 id>-<port>.local", whose A/AAAA records are the addresses bound to
// that port, so that standard DNS-SD resolvers find the endpoint too. A DNS-SD instance has one
// SRV record, so one port: the one bound for the most address families, then for the most
// addresses (the transport binds both families of its default addresses on one port, so there it
// serves both); the TXT record lists every port. A shared PTR record "_qel-peer._udp.local" points
// at the instance so service browsers list it. An interface carries only the addresses a peer on
// its link can reach: loopback addresses only on the loopback interface, IPv6 link-local ones
// only on their own link. A record the responder refuses is told on standard error
// ("MDNS_ADVERT_FAIL: could not advertise <record> on <link>: <cause>") and the rest still goes
// out. Several lookups in one process advertise independently of each other.
//
// What the lookup learns is only a hint: the transport's TLS check of the dialled id is what
// authenticates a peer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "qel/transport/addr.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/error.hpp"

namespace qel::transport {

// The DNS-SD service type every endpoint is advertised under.
inline constexpr std::string_view kMdnsServiceType = "_qel-peer._udp.local";

// Bounds on what a lookup accepts from the network.
inline constexpr std::size_t kMdnsMaxAddrsPerId = 16;        // addresses kept for one id
inline constexpr std::size_t kMdnsMaxStringsPerRecord = 32;  // TXT strings looked at per record
inline constexpr std::size_t kMdnsMaxRecordsPerLookup = 8;   // TXT records merged per lookup
inline constexpr std::size_t kMdnsMaxTxtBytes = 1200;        // larger TXT records are ignored
inline constexpr unsigned kMdnsCacheEntries = 256;           // responder cache, per interface

struct MdnsSettings {
  // Interface names to use ("lo", "eth0"); empty: every multicast-capable interface.
  std::vector<std::string> interfaces;
  // How long a lookup of an id waits for an answer before it fails.
  std::chrono::milliseconds resolve_timeout{2000};
  // Time to live of the advertised records; the responder refuses 0 (and each refusal is told).
  std::uint32_t ttl_seconds = 120;
  bool use_ipv6 = true;
};

// z-base-32 of `bytes`, most significant bit first; 32 bytes give 52 characters.
std::string zbase32_encode(std::span<const std::uint8_t> bytes);

// "<z-base-32 id>._qel-peer._udp.local", the name an endpoint is advertised at.
std::string mdns_instance_name(const EndpointId& id);

// The TXT strings that advertise `addrs`: "a=<ip:port>" and "r=<url>", at most kMdnsMaxAddrsPerId
// of them. Unspecified addresses (0.0.0.0, ::) are expected to have been expanded by the caller.
std::vector<std::string> encode_addr_txt(std::span<const TransportAddr> addrs);

// Reads the strings of one advertised TXT record into `out`, skipping what is malformed, unknown or
// unusable (port 0, unspecified, multicast or broadcast addresses) and duplicates, and never
// growing `out` past kMdnsMaxAddrsPerId. `scope_id` is given to IPv6 link-local addresses (the
// interface the record arrived on). Loopback addresses are kept only when the record comes from
// this machine (`from_this_machine`: it arrived on the loopback interface). Returns how many
// addresses were added.
std::size_t decode_addr_txt(std::span<const std::string> strings, unsigned scope_id,
                            std::vector<TransportAddr>& out, bool from_this_machine);

namespace detail {
class MdnsCore;
using MdnsResolveResult = std::expected<std::vector<TransportAddr>, Error>;
using MdnsResolveHandler = std::move_only_function<void(std::error_code, MdnsResolveResult)>;
void mdns_start_resolve(const std::shared_ptr<MdnsCore>& core, const EndpointId& id,
                        asio::cancellation_slot slot, MdnsResolveHandler handler);
asio::any_io_executor mdns_executor(const MdnsCore& core);
}  // namespace detail

// The lookup of one endpoint, handed to EndpointBuilder::address_lookup. Thread-safe: every
// operation may be called from any thread. Must be stopped (or destroyed) before its executor's
// execution context is destroyed.
class MdnsLookup final : public AddressLookup {
 public:
  // Opens the responder's sockets on `executor`. Errors: Bind ("local-network lookup could not
  // start: ...").
  static std::expected<std::shared_ptr<MdnsLookup>, Error> start(asio::any_io_executor executor,
                                                                 MdnsSettings settings = {});
  ~MdnsLookup() override;
  MdnsLookup(const MdnsLookup&) = delete;
  MdnsLookup& operator=(const MdnsLookup&) = delete;

  // Advertises `self` (its id and its current direct addresses), replacing what was advertised
  // before; wildcard addresses are advertised as each interface's own addresses with that port,
  // and each interface advertises only what is reachable over it.
  // Peers that cached the old addresses are told to flush them. Publishing the same value again
  // sends nothing.
  void publish(const EndpointAddr& self) override;

  // Asks the local network for the addresses of `id`; when nothing is cached, the first question
  // goes out at once. Loopback addresses heard from another machine are dropped. Completes with
  // (error_code, result):
  // operation_aborted when cancelled (terminal, partial or total cancellation of the handler's
  // slot); otherwise no error and either the learned addresses (never empty) or an Error: Connect
  // "local-network lookup found no address for <name> within <n> ms", Closed "local-network
  // lookup stopped".
  template <typename Token>
  auto async_resolve(const EndpointId& id, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, detail::MdnsResolveResult)>(
        [](auto handler, std::shared_ptr<detail::MdnsCore> core, EndpointId peer) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto work = asio::make_work_guard(
              asio::get_associated_executor(handler, detail::mdns_executor(*core)));
          // The slot is cleared in the posted completion, never inside a cancellation handler.
          detail::mdns_start_resolve(
              core, peer, slot,
              [h = std::move(handler), w = std::move(work), slot](
                  std::error_code ec, detail::MdnsResolveResult result) mutable {
                auto ex = w.get_executor();
                asio::post(ex, [h = std::move(h), w = std::move(w), slot, ec,
                                r = std::move(result)]() mutable {
                  if (slot.is_connected()) {
                    slot.clear();
                  }
                  std::move(h)(ec, std::move(r));
                });
              });
        },
        token, core_, id);
  }

  // async_resolve as a coroutine; a cancelled lookup gives Closed "local-network lookup cancelled".
  // Like every awaitable it starts lazily: `id` must outlive the co_await.
  asio::awaitable<std::expected<std::vector<TransportAddr>, Error>> resolve(
      const EndpointId& id) override;

  // Withdraws the advertisement (a goodbye, TTL 0, is sent before the sockets close), fails the
  // pending lookups with Closed "local-network lookup stopped" and closes the responder. Later
  // calls do nothing; publish and resolve after it do nothing / fail with that text.
  void stop() override;

  // The name this lookup advertises at, empty before the first publish.
  std::string advertised_name() const;

 private:
  explicit MdnsLookup(std::shared_ptr<detail::MdnsCore> core);
  std::shared_ptr<detail::MdnsCore> core_;
};

}  // namespace qel::transport
