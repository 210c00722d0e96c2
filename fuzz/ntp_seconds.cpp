// SNTP replies: only the length and the transmit seconds matter.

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
  if (transmit < ntp::NTP_UNIX_EPOCH_DELTA) {
    QEL_FUZZ_CHECK(!secs.has_value());
  } else {
    QEL_FUZZ_CHECK(secs == transmit - ntp::NTP_UNIX_EPOCH_DELTA);
  }
}
