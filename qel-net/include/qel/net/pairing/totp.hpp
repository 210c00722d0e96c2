#pragma once
// One-time pairing codes: HOTP (RFC 4226) keyed with a subnet seed, stepped every
// 30 seconds (RFC 6238). Pure functions, no state.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace qel::totp {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr std::uint64_t STEP_SECS = 30;
inline constexpr std::uint32_t CODE_DIGITS = 6;

using Seed = std::array<std::uint8_t, TOTP_SEED_LEN>;

// The HOTP value for `counter`, reduced to `digits` decimal digits (1 to 9).
std::uint32_t totp_code(const Seed& seed, std::uint64_t counter, std::uint32_t digits);

// The six-digit code text, zero-padded, of `step`.
std::string totp_code_text(const Seed& seed, std::uint64_t step);

// The six-digit code text, zero-padded, for the step that holds `unix_secs`.
std::string totp_code_at(const Seed& seed, std::uint64_t unix_secs);

// (step, seconds into the step) of `unix_secs`.
std::pair<std::uint64_t, std::uint64_t> totp_step(std::uint64_t unix_secs);

// True when the two steps differ by at most one.
bool step_within_window(std::uint64_t a, std::uint64_t b);

}  // namespace qel::totp
