#pragma once

// What the attack benches share: the subnet a host under attack holds, and an honest joiner that
// pairs with it once, as a user's machine would, through the host's meeting point.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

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

// One honest joiner, once, with an endpoint of its own on loopback: how it ended ("joined", or
// what stopped it). The joiner's stores are those of the current home (QEL_HOME).
inline asio::awaitable<std::string> honest_once(transport::EndpointAddr host) {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_ALPN)};
  auto bound = co_await endpoint::bind_endpoint(
      identity::Identity::generate(), endpoint::RelayChoice::disabled(), true, std::move(alpns),
      endpoint::EndpointBindMode::loopback());
  if (!bound) {
    co_return "bind: " + bound.error().display();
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
