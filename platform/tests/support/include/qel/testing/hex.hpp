/*
 * Turns hex text into bytes for test vectors. from_hex throws invalid_argument on bad input, and
 * array_from_hex also fixes the byte count at compile time. filled and bytes_of build byte values
 * directly.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

using Bytes = std::vector<std::uint8_t>;

// Test vectors are written as hex text; a malformed one is a fault in the test itself.
inline Bytes from_hex(std::string_view hex) {
  // An odd length would leave a last digit with no partner, so it is refused before any parsing.
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length: " + std::string(hex));
  }
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::size_t used = 0;
    const std::string pair(hex.substr(i, 2));
    // stoi reads the pair in base 16 and reports in used how many characters it took. For "0g" it
    // stops after one, which the check below refuses.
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
  // For example, N = 4 with six hex digits gives three bytes and throws.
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

// One byte per char, copied as is.
inline Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace qel::testing
