/*
 * Keeps one record per subnet string: since when a ceremony has been active, how many failures
 * have been counted, and the earliest time the next ceremony may start. A caller opens with
 * try_begin and closes with one of the three finish calls. Success wipes the record, a failure
 * lengthens the wait, and finishing without a guess only clears the active mark. A ceremony left
 * open past BUSY_WINDOW_SECS is counted as a failure by the next try_begin, so abandoning a
 * ceremony earns no free retry.
 */
#include "qel/net/pairing/ratelimit.hpp"

#include <limits>

namespace qel::ratelimit {

std::string Refusal::display() const {
  switch (kind) {
    case Kind::Busy:
      return "a pairing ceremony is already active for this subnet";
    case Kind::RateLimited:
      return "pairing rate-limited \u2014 retry in " + std::to_string(retry_secs) + "s";
  }
  return {};
}

std::string Refusal::debug() const {
  switch (kind) {
    case Kind::Busy:
      return "Busy";
    case Kind::RateLimited:
      return "RateLimited(" + std::to_string(retry_secs) + ")";
  }
  return {};
}

// The wait doubles from one second: 1 failure gives 1 s, 2 give 2 s and 5 give 16 s, up to
// BACKOFF_CAP_SECS. Counts of 64 or more go straight to the cap, because the shift would otherwise
// reach 64 bits, which is undefined.
std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) {
    return 0;
  }
  if (failures >= 64) {
    return BACKOFF_CAP_SECS;
  }
  const std::uint64_t wait = std::uint64_t{1} << (failures - 1);
  return wait < BACKOFF_CAP_SECS ? wait : BACKOFF_CAP_SECS;
}

// The count stops at the uint32 maximum instead of wrapping to zero, and next_allowed stops at the
// uint64 maximum if now + wait would overflow.
std::uint64_t LimiterEntry::record_failure(std::uint64_t now) {
  if (failures != std::numeric_limits<std::uint32_t>::max()) {
    ++failures;
  }
  const std::uint64_t wait = backoff_secs(failures);
  next_allowed = now > std::numeric_limits<std::uint64_t>::max() - wait
                     ? std::numeric_limits<std::uint64_t>::max()
                     : now + wait;
  return next_allowed;
}

LimiterEntry* PairingLimiter::find(std::string_view subnet) {
  auto it = entries_.find(std::string(subnet));
  return it == entries_.end() ? nullptr : &it->second;
}

const LimiterEntry* PairingLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(std::string(subnet));
  return it == entries_.end() ? nullptr : &it->second;
}

std::expected<void, Refusal> PairingLimiter::try_begin(std::string_view subnet, std::uint64_t now) {
  // operator[] creates an empty record for a subnet not seen before. The finish calls below never
  // create one, so finishing an unknown subnet does nothing.
  LimiterEntry& e = entries_[std::string(subnet)];
  if (e.active_since) {
    // A clock that steps backwards gives an age of 0, so the ceremony still counts as busy.
    const std::uint64_t age = now > *e.active_since ? now - *e.active_since : 0;
    if (age < BUSY_WINDOW_SECS) {
      return std::unexpected(Refusal::busy());
    }
    e.active_since.reset();
    // The stale ceremony's failure is recorded first, so the check below already sees the longer
    // wait.
    e.record_failure(now);
  }
  if (now < e.next_allowed) {
    return std::unexpected(Refusal::rate_limited(e.next_allowed - now));
  }
  e.active_since = now;
  return {};
}

void PairingLimiter::finish_success(std::string_view subnet) {
  if (LimiterEntry* e = find(subnet)) {
    *e = LimiterEntry{};
  }
}

void PairingLimiter::finish_failure(std::string_view subnet, std::uint64_t now) {
  if (LimiterEntry* e = find(subnet)) {
    e->active_since.reset();
    e->record_failure(now);
  }
}

void PairingLimiter::finish_without_guess(std::string_view subnet) {
  if (LimiterEntry* e = find(subnet)) {
    e->active_since.reset();
  }
}

}  // namespace qel::ratelimit
