// SNTP replies: only the length, the header's leap indicator, version, mode and stratum, and the
// transmit seconds (read in their era) matter.

#include "fuzz_common.hpp"
#include "qel/net/pairing/ntp.hpp"

QEL_FUZZ_TARGET(ntp_seconds) {
  using namespace qel;
  const auto secs = ntp::parse_ntp_seconds(data);
  if (data.size() < ntp::SNTP_MIN_REPLY_LEN) {
    QEL_FUZZ_CHECK(!secs.has_value());
    return;
  }
  // Only a synchronised server's answer gives a time: not leap indicator 3 (its clock is
  // unsynchronised), not version 0, mode 4 and nothing else, not stratum 0 (a kiss-o'-death).
  const unsigned leap = data[0] >> 6;
  const unsigned version = (data[0] >> 3) & 0x07u;
  const unsigned mode = data[0] & 0x07u;
  const bool server_answer = leap != 3 && version != 0 && mode == 4 && data[1] != 0;
  const std::uint64_t transmit = (std::uint64_t{data[40]} << 24) | (std::uint64_t{data[41]} << 16) |
                                 (std::uint64_t{data[42]} << 8) | std::uint64_t{data[43]};
  // The era rule: with the top bit set the field counts from 1900, with it clear from one era
  // later (2036); zero is a server whose clock is unset.
  const std::uint64_t seconds =
      (transmit & 0x80000000u) != 0 ? transmit : transmit + ntp::NTP_ERA_SECS;
  if (!server_answer || transmit == 0 || seconds < ntp::NTP_UNIX_EPOCH_DELTA) {
    QEL_FUZZ_CHECK(!secs.has_value());
  } else {
    QEL_FUZZ_CHECK(secs == seconds - ntp::NTP_UNIX_EPOCH_DELTA);
  }
}
