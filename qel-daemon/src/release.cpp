/*
 * Produces hex text of raw bytes through platform::to_hex, and the hex of their libsodium SHA-256
 * digest; the string_view overloads view the characters as bytes and forward to the span versions.
 */
#include "qel/daemon/release.hpp"

#include <sodium.h>

#include <array>

#include "qel/platform/text.hpp"

namespace qel::release {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return platform::to_hex(bytes);
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qel::release
