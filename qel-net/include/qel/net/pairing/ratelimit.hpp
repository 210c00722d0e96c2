#pragma once
// Per-subnet admission of pairing ceremonies: one running ceremony at a time and an
// exponential back-off after failures. Not thread-safe: the network host keeps it behind
// its one-ceremony lock. Times are pairing-clock Unix seconds passed in by the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel::ratelimit {

// A ceremony admitted this long ago without being finished counts as abandoned.
inline constexpr std::uint64_t BUSY_WINDOW_SECS = 60;
inline constexpr std::uint64_t BACKOFF_CAP_SECS = 3600;

struct Refusal {
  enum class Kind { Busy, RateLimited };
  Kind kind = Kind::Busy;
  std::uint64_t retry_secs = 0;  // RateLimited only

  static Refusal busy() { return {Kind::Busy, 0}; }
  static Refusal rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }

  // "a pairing ceremony is already active for this subnet" /
  // "pairing rate-limited — retry in 5s"
  std::string display() const;
  // Busy / RateLimited(5)
  std::string debug() const;
  bool operator==(const Refusal&) const = default;
};

// Wait after `failures` failed ceremonies: 0, then 1, 2, 4, ... 2048, then 3600 from 13 on.
std::uint64_t backoff_secs(std::uint32_t failures);

struct LimiterEntry {
  std::optional<std::uint64_t> active_since;
  std::uint64_t next_allowed = 0;
  std::uint32_t failures = 0;

  // One more failure at `now`; returns the new `next_allowed`.
  std::uint64_t record_failure(std::uint64_t now);
  bool operator==(const LimiterEntry&) const = default;
};

class PairingLimiter {
 public:
  PairingLimiter() = default;

  // Admits a ceremony for `subnet` (it then counts as running) or says why not.
  std::expected<void, Refusal> try_begin(std::string_view subnet, std::uint64_t now);
  void finish_success(std::string_view subnet);
  // The joiner guessed at the code and did not prove it: one more failure.
  void finish_failure(std::string_view subnet, std::uint64_t now);
  // The ceremony ended before the joiner guessed at the code (it went away, was too slow, or its
  // clock or our stored seed would not do): nobody tried a code, so the back-off stays as it was.
  void finish_without_guess(std::string_view subnet);

  // The subnet's entry, if it ever asked for admission.
  const LimiterEntry* entry(std::string_view subnet) const;
  const std::unordered_map<std::string, LimiterEntry>& entries() const { return entries_; }

 private:
  LimiterEntry* find(std::string_view subnet);

  std::unordered_map<std::string, LimiterEntry> entries_;
};

}  // namespace qel::ratelimit
