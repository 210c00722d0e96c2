/*
 * Checks the one-time-code helpers against the RFC 4226 HOTP and RFC 6238 SHA-1 vectors, then the
 * six-digit code text, the split of Unix seconds into 30-second steps and the one-step acceptance
 * window. totp_step turns seconds into a counter and the offset within it, totp_code turns a seed
 * and counter into a number with the given count of digits, and totp_code_at combines the two and
 * formats the text.
 */
#include "qel/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace qel::totp {
namespace {

// The shared secret of the RFC 4226 and RFC 6238 (SHA-1) test vectors.
Seed rfc_seed() {
  constexpr std::string_view text = "12345678901234567890";
  Seed seed{};
  // Copies one character per byte of Seed, so Seed must not be longer than this 20-character text.
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(text[i]);
  }
  return seed;
}

TEST(Totp, HotpMatchesRfc4226AppendixD) {
  const std::uint32_t expected[] = {755224, 287082, 359152, 969429, 338314,
                                    254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    // Counters 0 to 9 index the expected table directly.
    EXPECT_EQ(totp_code(rfc_seed(), counter, 6), expected[counter]) << "counter " << counter;
  }
}

TEST(Totp, EightDigitCodesMatchRfc6238Sha1Vectors) {
  struct Case {
    std::uint64_t unix_secs;
    std::uint32_t code;
  };
  const Case cases[] = {
      {59, 94287082},         {1111111109, 7081804},  {1111111111, 14050471},
      {1234567890, 89005924}, {2000000000, 69279037}, {20000000000ULL, 65353130},
  };
  for (const Case& c : cases) {
    // The step number is the counter: 59 s is step 1, whose eight-digit code is 94287082;
    // 20000000000 checks a time past 32 bits.
    EXPECT_EQ(totp_code(rfc_seed(), totp_step(c.unix_secs).first, 8), c.code)
        << "time " << c.unix_secs;
  }
}

TEST(Totp, CodeTextIsSixDigitsWithLeadingZeros) {
  // RFC 6238 gives 07081804 for this time; its six low digits start with a zero.
  EXPECT_EQ(totp_code_at(rfc_seed(), 1111111109), "081804");
  // The whole step shares one code; the next step has another.
  EXPECT_EQ(totp_code_at(rfc_seed(), 1111111080), "081804");
  // 1111111080 is the first second of step 37037036, which also holds 1111111109; 1111111110
  // starts the next step.
  EXPECT_EQ(totp_code_at(rfc_seed(), 1111111110), "050471");
  EXPECT_EQ(totp_code_at(rfc_seed(), 59), "287082");
  EXPECT_EQ(totp_code_at(rfc_seed(), 60), "359152");
  // Time 0 is step 0, so its code is the first HOTP vector.
  EXPECT_EQ(totp_code_at(rfc_seed(), 0), "755224");
}

TEST(Totp, StepSplitsSecondsIntoThirtySecondSteps) {
  struct Case {
    std::uint64_t unix_secs;
    std::uint64_t step;
    std::uint64_t into;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 0, 0}, {29, 0, 29}, {59, 1, 29}, {60, 2, 0}, {max, max / 30, max % 30},
  };
  for (const Case& c : cases) {
    const auto [step, into] = totp_step(c.unix_secs);
    EXPECT_EQ(step, c.step) << c.unix_secs;
    EXPECT_EQ(into, c.into) << c.unix_secs;
  }
}

TEST(Totp, WindowAcceptsNeighbouringStepsOnly) {
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    bool within;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Steps more than one apart are refused even where wrap-around would make them neighbours, as 0
  // against max shows.
  const Case cases[] = {
      {5, 4, true},  {5, 5, true},    {5, 6, true},    {0, 1, true},         {5, 3, false},
      {5, 7, false}, {0, max, false}, {max, 0, false}, {max, max - 1, true}, {max - 1, max, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_within_window(c.a, c.b), c.within) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace qel::totp
