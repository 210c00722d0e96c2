// SNTP replies: only the length and the transmit seconds (read in their era) matter.

#include "fuzz_common.hpp"
#include "qel/net/pairing/ntp.hpp"

QEL_FUZZ_TARGET(ntp_seconds) {
  using namespace qel;
  const auto secs = ntp::parse_ntp_seconds(data);
  if (data.size() < ntp::SNTP_MIN_REPLY_LEN) {
    QEL_FUZZ_CHECK(!secs.has_value());
    return;
  }
  const std::uint64_t transmit = (std::uint64_t{data[40]} << 24) | (std::uint64_t{data[41]} << 16) |
                                 (std::uint64_t{data[42]} << 8) | std::uint64_t{data[43]};
  // The era rule: with the top bit set the field counts from 1900, with it clear from one era
  // later (2036); zero is a server whose clock is unset.
  const std::uint64_t seconds =
      (transmit & 0x80000000u) != 0 ? transmit : transmit + ntp::NTP_ERA_SECS;
  if (transmit == 0 || seconds < ntp::NTP_UNIX_EPOCH_DELTA) {
    QEL_FUZZ_CHECK(!secs.has_value());
  } else {
    QEL_FUZZ_CHECK(secs == seconds - ntp::NTP_UNIX_EPOCH_DELTA);
  }
}
