#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

using Bytes = std::vector<std::uint8_t>;

// Test vectors are written as hex text; a malformed one is a fault in the test itself.
inline Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length: " + std::string(hex));
  }
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::size_t used = 0;
    const std::string pair(hex.substr(i, 2));
    out.push_back(static_cast<std::uint8_t>(std::stoi(pair, &used, 16)));
    if (used != 2) {
      throw std::invalid_argument("not hex: " + pair);
    }
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  if (bytes.size() != N) {
    throw std::invalid_argument("expected " + std::to_string(N) + " bytes of hex, got " +
                                std::to_string(bytes.size()));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

inline Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The system's own byte forms, big-endian, written here without its put_* helpers so that a test
// states the layout independently of the code it checks.
inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes u64(std::uint64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

// A length-prefixed field: a 32-bit byte count, then the bytes.
inline Bytes field(std::string_view text) {
  // Sized once: growing a four-byte vector here trips a false -Warray-bounds in g++ 12.
  Bytes out(4 + text.size());
  const Bytes count = u32(static_cast<std::uint32_t>(text.size()));
  std::copy(count.begin(), count.end(), out.begin());
  std::copy(text.begin(), text.end(), out.begin() + 4);
  return out;
}

}  // namespace qel::testing
