#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Hex and digest helpers shared by the daemon's modules.
namespace qel::release {

// Two lower-case hex digits per byte, high half first, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace qel::release
