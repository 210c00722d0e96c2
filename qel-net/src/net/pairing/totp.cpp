/*
 * Derives time-based pairing codes from a shared seed: totp_code turns a step counter into a
 * truncated HMAC-SHA-1 number, totp_code_text zero-pads it to CODE_DIGITS characters, and
 * totp_code_at and totp_step get the step from Unix seconds.
 */
#include "qel/net/pairing/totp.hpp"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace qel::totp {

std::uint32_t totp_code(const Seed& seed, std::uint64_t counter, std::uint32_t digits) {
  std::array<std::uint8_t, 8> message{};
  for (std::size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  }
  std::array<std::uint8_t, 20> digest{};
  // HMAC-SHA-1 over fixed-size inputs cannot fail short of a broken crypto library.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, seed.data(), seed.size(), message.data(), message.size(),
                       digest.data()) != 0) {
    std::abort();
  }
  // Offsets run from 0 to 15, so the four bytes read here stay within the 20-byte digest.
  const std::size_t offset = digest[19] & 0x0F;
  const std::uint32_t value = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                              static_cast<std::uint32_t>(digest[offset + 3]);
  std::uint32_t modulus = 1;
  // Capped at 10^9 so the modulus fits in 32 bits; digits of 6 gives 1000000, and digits of 0
  // gives 1, which makes every code 0.
  for (std::uint32_t i = 0; i < digits && i < 9; ++i) {
    modulus *= 10;
  }
  return value % modulus;
}

std::string totp_code_text(const Seed& seed, std::uint64_t step) {
  std::string text = std::to_string(totp_code(seed, step, CODE_DIGITS));
  if (text.size() < CODE_DIGITS) {
    text.insert(0, CODE_DIGITS - text.size(), '0');
  }
  return text;
}

std::string totp_code_at(const Seed& seed, std::uint64_t unix_secs) {
  return totp_code_text(seed, unix_secs / STEP_SECS);
}

std::pair<std::uint64_t, std::uint64_t> totp_step(std::uint64_t unix_secs) {
  return {unix_secs / STEP_SECS, unix_secs % STEP_SECS};
}

bool step_within_window(std::uint64_t a, std::uint64_t b) {
  // Unsigned distance with no underflow: steps 9 and 10 pass, while 9 and 11 fail.
  const std::uint64_t diff = a > b ? a - b : b - a;
  return diff <= 1;
}

}  // namespace qel::totp
