#include "qel/net/pairing/ntp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "qel/platform/env.hpp"

namespace qel::ntp {
namespace {

std::atomic<bool> g_enabled{true};

struct OffsetCache {
  std::mutex mutex;
  std::int64_t offset = 0;
  std::optional<std::chrono::steady_clock::time_point> probed_at;
};

OffsetCache& cache() {
  static OffsetCache instance;
  return instance;
}

struct SourceSlot {
  std::mutex mutex;
  ClockSource source;
};

SourceSlot& source_slot() {
  static SourceSlot instance;
  return instance;
}

ClockSource current_source() {
  SourceSlot& slot = source_slot();
  std::lock_guard lock(slot.mutex);
  return slot.source;
}

std::uint64_t system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::chrono::steady_clock::time_point monotonic_now() {
  ClockSource source = current_source();
  return source.monotonic ? source.monotonic() : std::chrono::steady_clock::now();
}

// Owns a socket descriptor so every exit path of a query closes it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A zero limit would mean "wait forever" to the socket layer, so it is refused instead.
bool set_limit(int fd, int option, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) {
    return false;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A port is decimal digits for 1 to 65535 and nothing else: the resolver would take a service
// name or wrap a larger number onto some other port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Splits "host:port" at its last colon; a bracketed IPv6 host loses its brackets.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view server) {
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == server.size()) {
    return std::nullopt;
  }
  std::string_view host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return std::nullopt;
  }
  const auto port = parse_port(server.substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  return std::pair{std::string(host), std::to_string(*port)};
}

std::optional<std::uint64_t> real_sntp_query(std::string_view server,
                                             std::chrono::milliseconds limit) {
  const auto host_port = split_host_port(server);
  if (!host_port) {
    return std::nullopt;
  }
  Socket sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (sock.fd() < 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  if (!set_limit(sock.fd(), SO_RCVTIMEO, limit) || !set_limit(sock.fd(), SO_SNDTIMEO, limit)) {
    return std::nullopt;
  }

  // The socket is IPv4, so only IPv4 answers of the resolver can be used.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_port->first.c_str(), host_port->second.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  sockaddr_storage target{};
  const socklen_t target_len = found->ai_addrlen;
  std::memcpy(&target, found->ai_addr, std::min<std::size_t>(target_len, sizeof target));
  ::freeaddrinfo(found);

  std::uint8_t request[SNTP_PACKET_LEN] = {};
  request[0] = SNTP_REQUEST_BYTE0;
  ssize_t sent;
  do {
    sent = ::sendto(sock.fd(), request, sizeof request, 0,
                    reinterpret_cast<const sockaddr*>(&target), target_len);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }

  std::uint8_t reply[SNTP_PACKET_LEN] = {};
  ssize_t got;
  do {
    got = ::recv(sock.fd(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::nullopt;
  }
  return parse_ntp_seconds(std::span<const std::uint8_t>(reply, static_cast<std::size_t>(got)));
}

std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b) {
    const std::uint64_t d = a - b;
    return d > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d);
  }
  const std::uint64_t d = b - a;
  return d > max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d);
}

}  // namespace

void set_ntp_enabled(bool on) {
  g_enabled.store(on, std::memory_order_relaxed);
}

bool ntp_enabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

std::uint64_t unix_now() {
  ClockSource source = current_source();
  return source.unix_secs ? source.unix_secs() : system_unix_secs();
}

std::optional<std::uint64_t> parse_ntp_seconds(std::span<const std::uint8_t> reply) {
  if (reply.size() < SNTP_MIN_REPLY_LEN) {
    return std::nullopt;
  }
  const std::uint64_t since_1900 = (std::uint64_t{reply[40]} << 24) |
                                   (std::uint64_t{reply[41]} << 16) |
                                   (std::uint64_t{reply[42]} << 8) | std::uint64_t{reply[43]};
  // Era rule of SNTP: with the top bit set the seconds count from 1900 (1968 to 2036), with it
  // clear from 2036-02-07 06:28:16, one era (2^32 s) later. An all-zero field is a server that
  // has not set its clock.
  if (since_1900 == 0) {
    return std::nullopt;
  }
  const std::uint64_t seconds =
      (since_1900 & 0x80000000u) != 0 ? since_1900 : since_1900 + NTP_ERA_SECS;
  if (seconds < NTP_UNIX_EPOCH_DELTA) {
    return std::nullopt;
  }
  return seconds - NTP_UNIX_EPOCH_DELTA;
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds limit) {
  ClockSource source = current_source();
  return source.sntp ? source.sntp(server, limit) : real_sntp_query(server, limit);
}

std::optional<std::int64_t> probe_clock_offset() {
  if (!ntp_enabled()) {
    return std::nullopt;
  }
  const std::optional<std::string> configured = platform::env_var(SERVER_ENV);
  if (configured && *configured == "off") {
    return std::nullopt;
  }
  std::vector<std::string> servers;
  if (configured) {
    servers.push_back(*configured);
  } else {
    servers.assign(std::begin(BUILTIN_SERVERS), std::end(BUILTIN_SERVERS));
  }
  for (const std::string& server : servers) {
    if (const auto remote = sntp_query(server, QUERY_LIMIT)) {
      return signed_difference(*remote, unix_now());
    }
  }
  return std::nullopt;
}

std::int64_t clock_offset() {
  OffsetCache& c = cache();
  std::lock_guard lock(c.mutex);
  const auto now = monotonic_now();
  if (c.probed_at && now - *c.probed_at < OFFSET_LIFETIME) {
    return c.offset;
  }
  c.probed_at = now;
  c.offset = probe_clock_offset().value_or(0);
  if (c.offset != 0) {
    const std::string notice = "NTP_TOTP_OFFSET: ceremony clock corrected by " +
                               std::to_string(c.offset) +
                               "s (system clock skewed; OS clock untouched)\n";
    std::fputs(notice.c_str(), stderr);
  }
  return c.offset;
}

std::uint64_t corrected_now() {
  const std::uint64_t local = unix_now();
  const std::int64_t offset = clock_offset();
  if (offset >= 0) {
    const auto add = static_cast<std::uint64_t>(offset);
    return local > std::numeric_limits<std::uint64_t>::max() - add
               ? std::numeric_limits<std::uint64_t>::max()
               : local + add;
  }
  // Negating INT64_MIN overflows; its magnitude is one more than INT64_MAX.
  const std::uint64_t sub = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return local < sub ? 0 : local - sub;
}

void set_clock_source(ClockSource source) {
  SourceSlot& slot = source_slot();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

void reset_offset_cache() {
  OffsetCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.offset = 0;
  c.probed_at.reset();
}

}  // namespace qel::ntp
