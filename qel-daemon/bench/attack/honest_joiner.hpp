#pragma once

// What the attack benches share: the subnet a host under attack holds, and an honest joiner that
// pairs with it once, as a user's machine would, through the host's meeting point.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace qel::bench {

inline constexpr std::string_view kSubnet = "tandrove";
inline constexpr subnet::Seed kSeed{0x61, 0x74, 0x74, 0x61, 0x63, 0x6b, 0x2d, 0x62, 0x65, 0x6e,
                                    0x63, 0x68, 0x2d, 0x73, 0x65, 0x65, 0x64, 0x2d, 0x30, 0x31};

inline std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Gives the home that QEL_HOME names the bench's subnet; empty, or what went wrong.
inline std::string hold_subnet() {
  subnet::SubnetStore subnets;
  if (auto created = subnets.create(kSubnet, kSeed, 1); !created) {
    return "subnet: " + created.error().debug();
  }
  if (auto saved = subnets.save(); !saved) {
    return "subnet save: " + saved.error().debug();
  }
  return {};
}

// The joiner's endpoint: on loopback, or on the one address `bind_addr` ("127.0.0.2:0"), a
// machine of its own as far as the host's limits per address go.
inline asio::awaitable<std::expected<transport::Endpoint, std::string>> joiner_endpoint(
    std::string_view bind_addr) {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_ALPN)};
  const identity::Identity identity = identity::Identity::generate();
  if (bind_addr.empty()) {
    auto bound =
        co_await endpoint::bind_endpoint(identity, endpoint::RelayChoice::disabled(), true,
                                         std::move(alpns), endpoint::EndpointBindMode::loopback());
    if (!bound) {
      co_return std::unexpected(bound.error().display());
    }
    co_return *bound;
  }
  transport::EndpointBuilder builder;
  builder.secret_key(identity.secret_bytes())
      .alpns(std::move(alpns))
      .transport_config(endpoint::transport_config())
      .relay(transport::RelayDisabled{})
      .port_mapping(false)
      .clear_ip_addrs();
  if (auto added = builder.add_ip_addr(bind_addr); !added) {
    co_return std::unexpected(added.error().display());
  }
  auto bound = co_await builder.bind(co_await asio::this_coro::executor);
  if (!bound) {
    co_return std::unexpected(bound.error().display());
  }
  co_return *bound;
}

// One honest joiner, once, with an endpoint of its own (see joiner_endpoint): how it ended
// ("joined", or what stopped it). The joiner's stores are those of the current home (QEL_HOME).
inline asio::awaitable<std::string> honest_once(transport::EndpointAddr host,
                                                std::string_view bind_addr = {}) {
  auto bound = co_await joiner_endpoint(bind_addr);
  if (!bound) {
    co_return "bind: " + bound.error();
  }
  transport::Endpoint ep = *bound;
  const identity::PublicKey key = identity::PublicKey::from_bytes(ep.id()).value();
  std::string outcome;
  auto meeting = pairhost::joiner_meet(ep, std::string(kSubnet), std::move(host));
  auto met = co_await std::move(meeting);
  if (!met) {
    outcome = met.error().debug();
  } else {
    subnet::SubnetStore subnets;
    roster::RosterStore roster;
    const std::string code = totp::totp_code_at(kSeed, unix_now());
    auto ceremony = wire::run_initiator(*met, key, kSubnet, code, subnets, roster,
                                        ntp::corrected_now(), 0, std::nullopt);
    auto ran = co_await runtime::with_timeout(std::chrono::seconds(60), std::move(ceremony));
    if (!ran) {
      outcome = "ceremony exceeded 60s";
    } else if (!*ran) {
      outcome = pairhost::pair_error_from_wire(ran->error()).debug();
      if (auto why = met->close_reason();
          why && why->code == pairhost::BUSY_CLOSE_CODE &&
          why->kind == transport::CloseReason::Kind::ApplicationClosed) {
        outcome = "busy";
      }
    } else {
      outcome = "joined";
    }
    met->close(0, {});
  }
  co_await endpoint::close_endpoint(ep);
  co_return outcome;
}

}  // namespace qel::bench
