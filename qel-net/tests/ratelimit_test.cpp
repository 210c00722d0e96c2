/*
 * Tests the per-subnet pairing limiter. backoff_secs maps a failure count to a wait, and
 * PairingLimiter keeps one LimiterEntry per subnet name. try_begin admits or refuses a ceremony at
 * a time given in seconds, and the finish_* calls end it as a success, as a failure or without a
 * guess. Most tests alternate try_begin with a finish call and then read the entry back, so
 * active_since, next_allowed and failures are checked after each step. A Refusal is either busy or
 * rate_limited, carrying the seconds still to wait.
 */
#include "qel/net/pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel::ratelimit {
namespace {

// Base time in seconds, large enough that T - 1000 in the clock test does not wrap.
constexpr std::uint64_t T = 1'700'000'000;

TEST(Ratelimit, BackoffDoublesFromOneSecondAndCapsAtAnHour) {
  struct Case {
    std::uint32_t failures;
    std::uint64_t secs;
  };
  // The wait is 2^(failures-1): 12 failures give 2048, while 13 would give 4096 and is cut to
  // 3600. Counts of 64 and beyond, up to the largest uint32, check that the doubling cannot
  // overflow into a short wait.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 4},
      {4, 8},
      {5, 16},
      {6, 32},
      {7, 64},
      {8, 128},
      {9, 256},
      {10, 512},
      {11, 1024},
      {12, 2048},
      {13, 3600},
      {14, 3600},
      {63, 3600},
      {64, 3600},
      {65, 3600},
      {std::numeric_limits<std::uint32_t>::max(), 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_secs(c.failures), c.secs) << c.failures << " failures";
  }
}

TEST(Ratelimit, FirstAttemptIsAdmittedAndMarkedRunning) {
  PairingLimiter limiter;
  ASSERT_TRUE(limiter.try_begin("tandrove", T).has_value());
  const LimiterEntry* entry = limiter.entry("tandrove");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->active_since, T);
  // A fresh entry has no wait and no failures; only active_since is set.
  EXPECT_EQ(entry->next_allowed, 0u);
  EXPECT_EQ(entry->failures, 0u);
}

TEST(Ratelimit, UnfinishedCeremonyIsBusyThenAbandonedAfterSixtySeconds) {
  PairingLimiter limiter;
  ASSERT_TRUE(limiter.try_begin("tandrove", T).has_value());

  // At 59 seconds the ceremony still holds the subnet, so the refusal is busy and costs no
  // failure.
  auto refused = limiter.try_begin("tandrove", T + 59);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::busy());
  EXPECT_EQ(limiter.entry("tandrove")->failures, 0u);

  // At 60 seconds the ceremony counts as abandoned: failure 1 gives a 1s wait, next_allowed
  // becomes T + 61, and the refusal reports 61 - 60 = 1 second left.
  refused = limiter.try_begin("tandrove", T + 60);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::rate_limited(1));
  EXPECT_EQ(limiter.entry("tandrove")->failures, 1u);
  EXPECT_FALSE(limiter.entry("tandrove")->active_since.has_value());

  EXPECT_TRUE(limiter.try_begin("tandrove", T + 61).has_value());
  EXPECT_EQ(limiter.entry("tandrove")->active_since, T + 61);
}

TEST(Ratelimit, ClockGoingBackCountsAsAgeZero) {
  PairingLimiter limiter;
  ASSERT_TRUE(limiter.try_begin("tandrove", T).has_value());
  // A time earlier than active_since gives age zero, so the ceremony still counts as running
  // rather than stale.
  auto refused = limiter.try_begin("tandrove", T - 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::busy());
}

TEST(Ratelimit, FailuresGrowTheWaitAndRefusalsDoNotCount) {
  PairingLimiter limiter;
  // Trace: failure 1 at T waits 1s (T+1), failure 2 at T+10 waits 2s (T+12), and failure 3 at T+30
  // waits 4s (T+34). Each start lies past the previous wait.
  const std::uint64_t times[] = {T, T + 10, T + 30};
  for (std::uint64_t t : times) {
    ASSERT_TRUE(limiter.try_begin("tandrove", t).has_value()) << t;
    limiter.finish_failure("tandrove", t);
  }
  EXPECT_EQ(limiter.entry("tandrove")->next_allowed, T + 30 + 4);
  EXPECT_EQ(limiter.entry("tandrove")->failures, 3u);

  // Refused at T+31 with 34 - 31 = 3 seconds left; the refusal changes neither failures nor
  // next_allowed.
  auto refused = limiter.try_begin("tandrove", T + 31);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::rate_limited(3));
  EXPECT_EQ(limiter.entry("tandrove")->failures, 3u);
  EXPECT_EQ(limiter.entry("tandrove")->next_allowed, T + 34);

  EXPECT_TRUE(limiter.try_begin("tandrove", T + 34).has_value());
}

TEST(Ratelimit, WaitStaysAtAnHourFromTheThirteenthFailure) {
  PairingLimiter limiter;
  std::uint64_t now = T;
  // Each round starts exactly at next_allowed, so the measured wait is the fresh one: 1, 2, 4 ...
  // 2048 for rounds 1 to 12, then 3600 through round 80.
  for (std::uint32_t n = 1; n <= 80; ++n) {
    ASSERT_TRUE(limiter.try_begin("tandrove", now).has_value()) << n;
    limiter.finish_failure("tandrove", now);
    const std::uint64_t wait = limiter.entry("tandrove")->next_allowed - now;
    EXPECT_EQ(wait, n >= 13 ? 3600u : (std::uint64_t{1} << (n - 1))) << n;
    now = limiter.entry("tandrove")->next_allowed;
  }
}

TEST(Ratelimit, SuccessClearsTheBackoff) {
  PairingLimiter limiter;
  for (std::uint64_t t : {T, T + 10, T + 20}) {
    ASSERT_TRUE(limiter.try_begin("tandrove", t).has_value());
    limiter.finish_failure("tandrove", t);
  }
  const std::uint64_t next = limiter.entry("tandrove")->next_allowed;
  ASSERT_TRUE(limiter.try_begin("tandrove", next).has_value());
  limiter.finish_success("tandrove");
  // Success resets every field, so a new attempt at the same time is admitted.
  EXPECT_EQ(*limiter.entry("tandrove"), LimiterEntry{});
  EXPECT_TRUE(limiter.try_begin("tandrove", next).has_value());
}

// A joiner that never guessed at the code frees the subnet for the next one and costs nothing:
// neither a failure nor any wait that earlier failures had not already set.
TEST(Ratelimit, CeremonyEndedWithoutAGuessKeepsTheBackoffAsItWas) {
  PairingLimiter limiter;
  ASSERT_TRUE(limiter.try_begin("tandrove", T).has_value());
  limiter.finish_without_guess("tandrove");
  EXPECT_EQ(*limiter.entry("tandrove"), LimiterEntry{});
  ASSERT_TRUE(limiter.try_begin("tandrove", T).has_value());

  limiter.finish_failure("tandrove", T);
  ASSERT_TRUE(limiter.try_begin("tandrove", T + 1).has_value());
  limiter.finish_without_guess("tandrove");
  // Fields are in the order active_since, next_allowed, failures. Only the running mark is
  // cleared; the wait to T+1 and the earlier failure stay.
  EXPECT_EQ(*limiter.entry("tandrove"), (LimiterEntry{std::nullopt, T + 1, 1}));
  // Starting at T, one second before T+1, is refused with 1 second left.
  EXPECT_EQ(limiter.try_begin("tandrove", T).error(), Refusal::rate_limited(1));
}

TEST(Ratelimit, FinishingAnUnknownSubnetCreatesNoEntry) {
  PairingLimiter limiter;
  // Finishing a subnet that never began is ignored rather than adding an entry.
  limiter.finish_failure("tandrove", T);
  limiter.finish_success("tandrove");
  limiter.finish_without_guess("tandrove");
  EXPECT_EQ(limiter.entry("tandrove"), nullptr);
  EXPECT_TRUE(limiter.entries().empty());
}

TEST(Ratelimit, SubnetsAreIndependent) {
  PairingLimiter limiter;
  ASSERT_TRUE(limiter.try_begin("alpha", T).has_value());
  ASSERT_TRUE(limiter.try_begin("beta", T).has_value());
  limiter.finish_failure("beta", T);
  // alpha is still running one second in, so it is busy; beta's failure is not charged to alpha.
  EXPECT_FALSE(limiter.try_begin("alpha", T + 1).has_value());
  limiter.finish_success("alpha");
  EXPECT_TRUE(limiter.try_begin("alpha", T).has_value());
  EXPECT_EQ(limiter.entry("beta")->failures, 1u);
  // beta's one failure set next_allowed to T+1, so a start at T is refused.
  EXPECT_FALSE(limiter.try_begin("beta", T).has_value());
}

TEST(Ratelimit, CountersSaturate) {
  LimiterEntry entry;
  entry.failures = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t near_end = std::numeric_limits<std::uint64_t>::max() - 10;
  // With failures at the uint32 maximum and a time near the uint64 end, the count stays put
  // instead of wrapping to zero. next_allowed stops at the uint64 maximum instead of wrapping past
  // it.
  EXPECT_EQ(entry.record_failure(near_end), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(entry.failures, std::numeric_limits<std::uint32_t>::max());
}

TEST(Ratelimit, RefusalTexts) {
  EXPECT_EQ(Refusal::busy().display(), "a pairing ceremony is already active for this subnet");
  // U+2014 EM DASH, not a hyphen.
  EXPECT_EQ(Refusal::rate_limited(5).display(), "pairing rate-limited \xE2\x80\x94 retry in 5s");
  // debug() gives the variant name, with the wait in parentheses for rate_limited.
  EXPECT_EQ(Refusal::busy().debug(), "Busy");
  EXPECT_EQ(Refusal::rate_limited(5).debug(), "RateLimited(5)");
}

}  // namespace
}  // namespace qel::ratelimit
