/*
 * Hashes a name and a step counter into a SHA-256 digest. The hash input is the label, then the
 * name's length as 4 big-endian bytes, then the name, then the step as 8 big-endian bytes. With a
 * fixed-size label and step, the length prefix marks where the name ends, so two different name
 * and step pairs never feed the same bytes. rendezvous_window returns the digests of the step
 * before, the step itself and the step after.
 */
#include "qel/net/pairing/rendezvous.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace qel::rendezvous {
namespace {

// Writes the low N bytes of value with the most significant byte first; for example N=4 and 0x0102
// give 00 00 01 02.
template <std::size_t N>
std::array<std::uint8_t, N> big_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
  }
  return out;
}

void absorb(crypto_hash_sha256_state& state, const void* data, std::size_t len) {
  crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(data), len);
}

}  // namespace

Digest rendezvous_digest(std::string_view name, std::uint64_t step) {
  // A subnet name never comes near 4 GiB; clamping keeps the length field honest for any
  // text the caller could hand in rather than silently wrapping it.
  const std::uint64_t name_len =
      std::min<std::uint64_t>(name.size(), std::numeric_limits<std::uint32_t>::max());
  const auto len_bytes = big_endian<4>(name_len);
  const auto step_bytes = big_endian<8>(step);

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  absorb(state, RENDEZVOUS_LABEL.data(), RENDEZVOUS_LABEL.size());
  absorb(state, len_bytes.data(), len_bytes.size());
  // Only name_len bytes are hashed, so the data always matches the length field.
  absorb(state, name.data(), static_cast<std::size_t>(name_len));
  absorb(state, step_bytes.data(), step_bytes.size());
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

Window rendezvous_window(std::string_view name, std::uint64_t step) {
  // At step 0 the earlier slot repeats step 0's digest. At the uint64 maximum, step + 1 wraps to
  // 0.
  const std::uint64_t before = step > 0 ? step - 1 : 0;
  return {rendezvous_digest(name, before), rendezvous_digest(name, step),
          rendezvous_digest(name, step + 1)};
}

}  // namespace qel::rendezvous
