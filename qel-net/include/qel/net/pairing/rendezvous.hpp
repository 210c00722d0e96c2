#pragma once

// The rendezvous digest: what a seed holder and a joiner that share a subnet name and a pairing
// step both compute, so that they meet at the same place without knowing each other's address.
// Pure functions, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::rendezvous {

// Context label of the digest; differs from every other label the system hashes with.
inline constexpr std::string_view RENDEZVOUS_LABEL = "qel-core pairing rendezvous v1";
static_assert(RENDEZVOUS_LABEL.size() == 30);

inline constexpr std::size_t DIGEST_LEN = 32;
using Digest = std::array<std::uint8_t, DIGEST_LEN>;

// The digests of step - 1 (step 0 at step 0), step and step + 1, in that order.
using Window = std::array<Digest, 3>;

// SHA-256 of the label, the name's byte length (u32 big-endian), the name's bytes and the step
// (u64 big-endian).
Digest rendezvous_digest(std::string_view name, std::uint64_t step);

Window rendezvous_window(std::string_view name, std::uint64_t step);

}  // namespace qel::rendezvous
