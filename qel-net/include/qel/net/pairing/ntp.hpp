#pragma once
// The pairing clock: system Unix seconds plus a process-wide offset measured by SNTP at
// most once every 900 seconds, so a machine with a skewed clock still computes the right
// pairing step. The operating system's clock is never changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::ntp {

inline constexpr std::size_t SNTP_PACKET_LEN = 48;
inline constexpr std::size_t SNTP_MIN_REPLY_LEN = 44;
inline constexpr std::uint8_t SNTP_REQUEST_BYTE0 = 0x23;  // LI 0, version 4, mode 3 (client)
// Offsets of the 64-bit timestamps a reply is matched by: a server copies the request's transmit
// timestamp into its reply's originate timestamp.
inline constexpr std::size_t SNTP_ORIGINATE_AT = 24;
inline constexpr std::size_t SNTP_TRANSMIT_AT = 40;
inline constexpr std::size_t SNTP_TIMESTAMP_LEN = 8;
inline constexpr std::uint64_t NTP_UNIX_EPOCH_DELTA = 2208988800ULL;
// Seconds of one NTP era: the 32-bit seconds field wraps on 2036-02-07.
inline constexpr std::uint64_t NTP_ERA_SECS = 0x100000000ULL;
inline constexpr std::chrono::milliseconds QUERY_LIMIT{1500};
inline constexpr std::chrono::seconds OFFSET_LIFETIME{900};
inline constexpr std::string_view SERVER_ENV = "QEL_NTP_SERVER";
inline constexpr std::string_view BUILTIN_SERVERS[] = {"time.cloudflare.com:123",
                                                       "pool.ntp.org:123"};

// Process-wide switch for network correction (on at start).
void set_ntp_enabled(bool on);
bool ntp_enabled();

// Whole seconds since 1970 from the system clock; 0 before 1970.
std::uint64_t unix_now();
// unix_now() + clock_offset(), saturating at 0 and at the largest u64.
std::uint64_t corrected_now();
// The cached offset in seconds (positive when the local clock is behind); measured again
// when no measurement is younger than 900 s of the monotonic clock.
std::int64_t clock_offset();
// One measurement over the configured servers; none when correction is off, when
// QEL_NTP_SERVER is "off", or when no server answers.
std::optional<std::int64_t> probe_clock_offset();
// One SNTP exchange with `server` ("host:port", the port in decimal from 1 to 65535; any other
// port text is a server that gives no answer); the server's time as Unix seconds. Only datagrams
// from the server's address and port that carry back the request's random transmit timestamp
// and pass parse_ntp_seconds are answers; any other is dropped and the wait goes on, none when
// no answer came within `limit` of sending.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds limit);
// The transmit seconds of a server's SNTP reply as Unix seconds, read in their era (top bit
// clear: the era that starts in 2036). None for a short reply, for one that is not a synchronised
// server's answer (leap indicator 3, version 0, a mode other than 4, stratum 0: a kiss-o'-death),
// a zero field or a time before 1970.
std::optional<std::uint64_t> parse_ntp_seconds(std::span<const std::uint8_t> reply);

// The sources the pairing clock reads. Tests replace them to drive the 900 s rule and the
// probe without waiting or touching the network; an empty member means the real source.
struct ClockSource {
  std::function<std::uint64_t()> unix_secs;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::optional<std::uint64_t>(std::string_view server,
                                             std::chrono::milliseconds limit)>
      sntp;
};
void set_clock_source(ClockSource source);
// Forgets the cached offset and its probe time, as at process start.
void reset_offset_cache();

}  // namespace qel::ntp
