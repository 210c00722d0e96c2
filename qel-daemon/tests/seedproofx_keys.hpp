#pragma once

// Subnet keys for the seed-proof admission tests, named by small numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qel/daemon/seedproofx.hpp"

namespace qel::testing {

// A 20-byte subnet secret, every byte `fill`.
inline seedproofx::Bytes secret_of(std::uint8_t fill) {
  return seedproofx::Bytes(20, fill);
}

// A key table row; `previous` is the fill byte and generation of the key before a rotation.
inline seedproofx::SubnetKey subnet_key(
    std::string name, std::uint8_t secret, std::uint64_t generation,
    std::optional<std::pair<std::uint8_t, std::uint64_t>> previous = std::nullopt) {
  seedproofx::SubnetKey k{std::move(name), secret_of(secret), std::nullopt, generation};
  if (previous) {
    k.previous = seedproofx::PreviousKey{secret_of(previous->first), previous->second};
  }
  return k;
}

}  // namespace qel::testing
