#include "qel/net/pairing/ntp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <span>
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

// The request's transmit timestamp, which the server's reply must carry back.
using Nonce = std::array<std::uint8_t, SNTP_TIMESTAMP_LEN>;

// Random rather than our own clock, which is the thing in doubt: the server copies the field
// without reading it, an off-path sender cannot guess 64 bits, and an observer learns nothing
// of our clock from it.
bool send_request(int fd, Nonce& nonce) {
  if (sodium_init() < 0) {
    return false;
  }
  randombytes_buf(nonce.data(), nonce.size());
  std::uint8_t request[SNTP_PACKET_LEN] = {};
  request[0] = SNTP_REQUEST_BYTE0;
  std::copy(nonce.begin(), nonce.end(), request + SNTP_TRANSMIT_AT);
  ssize_t sent;
  do {
    sent = ::send(fd, request, sizeof request, 0);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof request);
}

bool answers(std::span<const std::uint8_t> reply, const Nonce& nonce) {
  return reply.size() >= SNTP_ORIGINATE_AT + nonce.size() &&
         sodium_memcmp(reply.data() + SNTP_ORIGINATE_AT, nonce.data(), nonce.size()) == 0;
}

// Reads until a datagram answers the request or the deadline passes. A datagram that does not
// answer is dropped and the wait goes on, so that a forgery arriving first cannot also keep the
// true answer out; the one deadline bounds the whole wait, however many arrive.
std::optional<std::uint64_t> await_answer(int fd, const Nonce& nonce,
                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!set_limit(fd, SO_RCVTIMEO, left)) {
      return std::nullopt;
    }
    std::uint8_t reply[SNTP_PACKET_LEN] = {};
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    if (got < 0) {
      // A port-unreachable notice is as easy to forge as a datagram and must not end the wait
      // either; a server that is really down costs the full limit, as silence does.
      if (errno == EINTR || errno == ECONNREFUSED) {
        continue;
      }
      return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(reply, static_cast<std::size_t>(got));
    if (!answers(bytes, nonce)) {
      continue;
    }
    if (const auto seconds = parse_ntp_seconds(bytes)) {
      return seconds;
    }
  }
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
  if (!set_limit(sock.fd(), SO_SNDTIMEO, limit)) {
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
  // Connected, the socket is handed only the server's own datagrams: one from any other address
  // or port never reaches the reply checks.
  const int connected = ::connect(sock.fd(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (connected != 0) {
    return std::nullopt;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  Nonce nonce{};
  if (!send_request(sock.fd(), nonce)) {
    return std::nullopt;
  }
  return await_answer(sock.fd(), nonce, deadline);
}

// The header checks of RFC 4330 on a unicast answer. Leap indicator 3 is a server that says its
// own clock is unsynchronised; stratum 0 is a kiss-o'-death, a refusal whose timestamps mean
// nothing; version 0 is no NTP packet at all; and only mode 4 is a server answering a client
// (3 would be our own request reflected, 5 a broadcast, 6 and 7 control and private packets).
bool from_synchronised_server(std::uint8_t li_vn_mode, std::uint8_t stratum) {
  constexpr unsigned kLeapAlarm = 3;
  constexpr unsigned kModeServer = 4;
  const unsigned leap = li_vn_mode >> 6;
  const unsigned version = (li_vn_mode >> 3) & 0x07u;
  const unsigned mode = li_vn_mode & 0x07u;
  return leap != kLeapAlarm && version != 0 && mode == kModeServer && stratum != 0;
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
  if (reply.size() < SNTP_MIN_REPLY_LEN || !from_synchronised_server(reply[0], reply[1])) {
    return std::nullopt;
  }
  const std::uint64_t since_1900 = (std::uint64_t{reply[40]} << 24) |
                                   (std::uint64_t{reply[41]} << 16) |
                                   (std::uint64_t{reply[42]} << 8) | std::uint64_t{reply[43]};
  // Era rule of SNTP: with the top bit set the seconds count from 1900 (1968 to 2036), with it
  // clear from 2036-02-07 06:28:16, one era (2^32 s) later. An all-zero field is a server that
  // has not set its clock, whatever its fraction says.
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
