#include "qel/net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qel/platform/env.hpp"

namespace qel::ntp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kServerByte0 = 0x24;  // LI 0, version 4, mode 4 (server)

// A synchronised server's reply of `length` bytes (at most 48) whose transmit seconds are
// `since_1900`; every byte past the mode and stratum is junk, which the parser must ignore.
std::vector<std::uint8_t> reply_with_seconds(std::uint32_t since_1900, std::size_t length) {
  std::array<std::uint8_t, 48> full{};
  full.fill(0xEE);
  full[0] = kServerByte0;
  full[1] = 1;
  full[40] = static_cast<std::uint8_t>(since_1900 >> 24);
  full[41] = static_cast<std::uint8_t>(since_1900 >> 16);
  full[42] = static_cast<std::uint8_t>(since_1900 >> 8);
  full[43] = static_cast<std::uint8_t>(since_1900);
  return {full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)};
}

// One datagram a test server sends for a request. Its originate timestamp is the request's
// transmit timestamp with `originate_xor` applied to the last byte, so 0 is the true echo.
struct Reply {
  std::vector<std::uint8_t> bytes;
  bool from_other_port = false;
  std::uint8_t originate_xor = 0;
  std::chrono::milliseconds pause_before{0};
};

Reply honest(std::uint32_t since_1900, std::size_t length = 48) {
  return {reply_with_seconds(since_1900, length)};
}

int loopback_socket(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket";
    return fd;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A one-shot SNTP server on 127.0.0.1: answers the first datagram with `replies` in order (or
// not at all when there are none) and keeps what it received. A reply from the other port
// comes from a second socket of its own, as a forger's would.
class LoopbackResponder {
 public:
  explicit LoopbackResponder(std::vector<Reply> replies) : replies_(std::move(replies)) {
    std::uint16_t other_port = 0;
    fd_ = loopback_socket(&port_);
    other_fd_ = loopback_socket(&other_port);
    if (fd_ < 0 || other_fd_ < 0) {
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackResponder() {
    if (thread_.joinable()) {
      thread_.join();
    }
    for (const int fd : {fd_, other_fd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Valid after the responder's thread is done, i.e. after the query returned.
  std::vector<std::uint8_t> received() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return received_;
  }

 private:
  void serve() {
    std::uint8_t buf[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      return;
    }
    received_.assign(buf, buf + n);
    for (Reply& reply : replies_) {
      std::this_thread::sleep_for(reply.pause_before);
      if (received_.size() >= 48 && reply.bytes.size() >= 32) {
        std::copy(received_.begin() + 40, received_.begin() + 48, reply.bytes.begin() + 24);
        reply.bytes[31] ^= reply.originate_xor;
      }
      ::sendto(reply.from_other_port ? other_fd_ : fd_, reply.bytes.data(), reply.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  std::vector<Reply> replies_;
  std::vector<std::uint8_t> received_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Every test starts from the process-start state of the pairing clock and never reaches a
// public time server: QEL_NTP_SERVER always names something of the test's own.
class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_clock_source({});
    reset_offset_cache();
    set_ntp_enabled(true);
    platform::set_env_var(SERVER_ENV, "off");
  }

  // Fake clocks and a fake exchange; counts the queries and records their servers.
  void fake_clocks(std::uint64_t unix_secs, std::optional<std::uint64_t> server_time) {
    unix_secs_ = unix_secs;
    server_time_ = server_time;
    set_clock_source(ClockSource{
        .unix_secs = [this] { return unix_secs_.load(); },
        .monotonic = [this] { return std::chrono::steady_clock::time_point{} + mono_.load(); },
        .sntp =
            [this](std::string_view server, std::chrono::milliseconds limit) {
              ++queries_;
              servers_.emplace_back(server);
              EXPECT_EQ(limit, 1500ms);
              return server_time_;
            },
    });
  }

  std::atomic<std::uint64_t> unix_secs_{0};
  std::atomic<std::chrono::steady_clock::duration> mono_{std::chrono::hours(24)};
  std::optional<std::uint64_t> server_time_;
  int queries_ = 0;
  std::vector<std::string> servers_;
};

TEST(Ntp, ParsesTransmitSecondsFromBytes40To43) {
  struct Case {
    std::uint32_t since_1900;
    std::size_t length;
    std::optional<std::uint64_t> unix_secs;
  };
  const Case cases[] = {
      {2208988800u, 48, 0},
      {2208988799u, 48, std::nullopt},
      {0, 48, std::nullopt},
      {3913056000u, 48, 3913056000u - 2208988800u},
      {0xFFFFFFFFu, 48, 0xFFFFFFFFull - 2208988800u},
      {3913056000u, 44, 3913056000u - 2208988800u},
      // The field wraps on 2036-02-07 06:28:16: with its top bit clear it counts from there.
      {0x80000000u, 48, std::nullopt},
      {1, 48, 0x100000001ull - 2208988800u},
      {0x7FFFFFFFu, 48, 0x17FFFFFFFull - 2208988800u},
      {0x00000E10u, 44, 0x100000E10ull - 2208988800u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ntp_seconds(reply_with_seconds(c.since_1900, c.length)), c.unix_secs)
        << c.since_1900 << " / " << c.length;
  }
  EXPECT_EQ(parse_ntp_seconds(std::vector<std::uint8_t>(43, 0xFF)), std::nullopt);
  EXPECT_EQ(parse_ntp_seconds({}), std::nullopt);
}

TEST(Ntp, TakesOnlyASynchronisedServersAnswer) {
  struct Case {
    std::uint8_t byte0;
    std::uint8_t stratum;
    bool taken;
  };
  const Case cases[] = {
      {0x24, 1, true},   // LI 0, version 4, server
      {0x64, 2, true},   // a leap second is announced
      {0xA4, 15, true},  // ... in either direction
      {0x1C, 3, true},   // a version 3 server
      {0xE4, 1, false},  // LI 3: the server's clock is unsynchronised
      {0x24, 0, false},  // kiss-o'-death
      {0x04, 1, false},  // version 0
      {0x20, 1, false},  // modes other than 4
      {0x21, 1, false}, {0x22, 1, false}, {0x23, 1, false},
      {0x25, 1, false}, {0x26, 1, false}, {0x27, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> reply = reply_with_seconds(3913056000u, 48);
    reply[0] = c.byte0;
    reply[1] = c.stratum;
    EXPECT_EQ(parse_ntp_seconds(reply).has_value(), c.taken)
        << std::hex << int{c.byte0} << " / " << std::dec << int{c.stratum};
  }
}

TEST_F(NtpTest, QueriesALoopbackServerWithARandomTransmitTimestamp) {
  const std::uint32_t server_secs = 3913056000u;
  std::vector<std::vector<std::uint8_t>> requests;
  for (int i = 0; i < 2; ++i) {
    LoopbackResponder responder({honest(server_secs)});
    EXPECT_EQ(sntp_query(responder.server(), 1500ms), server_secs - 2208988800u);
    requests.push_back(responder.received());
  }
  std::vector<std::uint8_t> header(40, 0);
  header[0] = 0x23;
  for (const auto& request : requests) {
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 40), header);
  }
  // A fixed or zero transmit timestamp would let a forger who never saw the request echo it.
  EXPECT_NE(std::vector<std::uint8_t>(requests[0].begin() + 40, requests[0].end()),
            std::vector<std::uint8_t>(requests[1].begin() + 40, requests[1].end()));
}

// Each forgery or refusal arrives before the server's true answer, as a forger racing the server
// would have it; the query must drop it and still hear the answer.
TEST_F(NtpTest, OnlyTheServersOwnAnswerToThisRequestIsTaken) {
  const std::uint32_t true_secs = 3913056000u;
  const std::uint32_t shifted_secs = true_secs + 3600;
  const auto header = [&](std::uint8_t byte0, std::uint8_t stratum) {
    Reply reply = honest(shifted_secs);
    reply.bytes[0] = byte0;
    reply.bytes[1] = stratum;
    return reply;
  };
  Reply kiss = header(kServerByte0, 0);
  std::copy_n("RATE", 4, kiss.bytes.begin() + 12);
  Reply zero_transmit = honest(0);
  std::fill(zero_transmit.bytes.begin() + 40, zero_transmit.bytes.end(), 0);
  struct Case {
    const char* what;
    Reply first;
  };
  const Case cases[] = {
      {"from another port",
       {.bytes = reply_with_seconds(shifted_secs, 48), .from_other_port = true}},
      {"wrong originate", {.bytes = reply_with_seconds(shifted_secs, 48), .originate_xor = 0x01}},
      {"kiss-o'-death", kiss},
      {"leap indicator 3", header(0xE4, 1)},
      {"client mode", header(0x23, 1)},
      {"broadcast mode", header(0x25, 1)},
      {"control mode", header(0x26, 1)},
      {"zero transmit time", zero_transmit},
  };
  for (const Case& c : cases) {
    LoopbackResponder responder({c.first, honest(true_secs)});
    EXPECT_EQ(sntp_query(responder.server(), 1500ms), true_secs - 2208988800u) << c.what;
  }
}

// A sender that keeps dropped datagrams coming must not hold the measurement, and the clock's
// lock with it, past the query's limit.
TEST_F(NtpTest, DroppedDatagramsDoNotExtendTheLimit) {
  const Reply forged{.bytes = reply_with_seconds(3913056000u + 3600, 48),
                     .originate_xor = 0x01,
                     .pause_before = 20ms};
  // They keep coming for 4 s; a wait that each of them made longer would last as long.
  LoopbackResponder responder(std::vector<Reply>(200, forged));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sntp_query(responder.server(), 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(NtpTest, FailedQueriesGiveNone) {
  {
    LoopbackResponder short_reply({honest(3913056000u, 43)});
    EXPECT_EQ(sntp_query(short_reply.server(), 200ms), std::nullopt);
  }
  {
    LoopbackResponder silent({});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sntp_query(silent.server(), 100ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    // A zero limit must not turn into an endless wait.
    LoopbackResponder silent({});
    EXPECT_EQ(sntp_query(silent.server(), 0ms), std::nullopt);
    EXPECT_EQ(sntp_query(silent.server(), -5ms), std::nullopt);
    // Unblock the responder's thread, which waits for one datagram.
    EXPECT_EQ(sntp_query(silent.server(), 10ms), std::nullopt);
  }
  EXPECT_EQ(sntp_query("no-port-here", 100ms), std::nullopt);
  EXPECT_EQ(sntp_query("127.0.0.1:", 100ms), std::nullopt);
  EXPECT_EQ(sntp_query("name.invalid:123", 100ms), std::nullopt);
}

TEST_F(NtpTest, OnlyADecimalPortFrom1To65535IsAsked) {
  const std::uint32_t server_secs = 3913056000u;
  LoopbackResponder responder({honest(server_secs)});
  const std::string server = responder.server();
  const std::string port = server.substr(server.rfind(':') + 1);
  const std::string host = "127.0.0.1:";
  // Each of these would reach the responder's port (or the service's) if handed on as text.
  const std::string refused[] = {
      host + std::to_string(std::stoul(port) + 65536),
      host + std::to_string(std::stoul(port) + 2 * 65536),
      host + "+" + port,
      host + " " + port,
      host + port + " ",
      host + "0x" + port,
      host + "ntp",
      host + "0",
      host + "65536",
      host + "-1",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(sntp_query(text, 200ms), std::nullopt) << text;
  }
  // Leading zeros are still the decimal number.
  EXPECT_EQ(sntp_query(host + "00" + port, 1500ms), server_secs - 2208988800u);
}

TEST_F(NtpTest, ProbeMeasuresTheOffsetAgainstTheConfiguredServer) {
  const std::uint64_t local = 1'700'000'000;
  ClockSource source;
  source.unix_secs = [=] { return local; };
  set_clock_source(source);
  LoopbackResponder responder({honest(static_cast<std::uint32_t>(local + 2208988800u + 120))});
  platform::set_env_var(SERVER_ENV, responder.server());
  EXPECT_EQ(probe_clock_offset(), 120);
}

TEST_F(NtpTest, ProbeHonoursTheSwitchAndTheOffWord) {
  fake_clocks(1000, 1000 + 42);

  platform::set_env_var(SERVER_ENV, "off");
  EXPECT_EQ(probe_clock_offset(), std::nullopt);
  EXPECT_EQ(queries_, 0);

  platform::set_env_var(SERVER_ENV, "127.0.0.1:9");
  set_ntp_enabled(false);
  EXPECT_EQ(probe_clock_offset(), std::nullopt);
  EXPECT_EQ(queries_, 0);

  set_ntp_enabled(true);
  EXPECT_EQ(probe_clock_offset(), 42);
  // Only the exact word switches correction off; anything else is the one server.
  platform::set_env_var(SERVER_ENV, "OFF");
  EXPECT_EQ(probe_clock_offset(), 42);
  EXPECT_EQ(servers_, (std::vector<std::string>{"127.0.0.1:9", "OFF"}));
}

TEST_F(NtpTest, UnreachableServerGivesOffsetZero) {
  // No fake exchange: "OFF" really is tried as an address, and it has no port.
  platform::set_env_var(SERVER_ENV, "OFF");
  EXPECT_EQ(probe_clock_offset(), std::nullopt);
  EXPECT_EQ(clock_offset(), 0);
}

TEST_F(NtpTest, OffsetIsMeasuredOncePer900Seconds) {
  platform::set_env_var(SERVER_ENV, "127.0.0.1:9");
  fake_clocks(1000, 1000 + 7);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clock_offset(), 7);
  EXPECT_EQ(queries_, 1);

  server_time_ = 1000 + 9;
  mono_ = mono_.load() + 899s;
  EXPECT_EQ(clock_offset(), 7);
  EXPECT_EQ(queries_, 1);

  mono_ = mono_.load() + 1s;
  EXPECT_EQ(clock_offset(), 9);
  EXPECT_EQ(queries_, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 7s (system clock skewed; OS clock "
            "untouched)\n"
            "NTP_TOTP_OFFSET: ceremony clock corrected by 9s (system clock skewed; OS clock "
            "untouched)\n");
}

TEST_F(NtpTest, FailedMeasurementHoldsZeroUntilTheNextRefresh) {
  platform::set_env_var(SERVER_ENV, "127.0.0.1:9");
  fake_clocks(1000, std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clock_offset(), 0);
  server_time_ = 1000 - 50;
  mono_ = mono_.load() + 600s;
  EXPECT_EQ(clock_offset(), 0);
  EXPECT_EQ(queries_, 1);
  mono_ = mono_.load() + 300s;
  EXPECT_EQ(clock_offset(), -50);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by -50s (system clock skewed; OS clock "
            "untouched)\n");
}

TEST_F(NtpTest, SwitchedOffRefreshRecordsZeroWithoutTraffic) {
  platform::set_env_var(SERVER_ENV, "127.0.0.1:9");
  fake_clocks(1000, 1000 + 30);
  set_ntp_enabled(false);
  EXPECT_EQ(clock_offset(), 0);
  set_ntp_enabled(true);
  // Turning correction on takes effect at the next refresh, not at once.
  EXPECT_EQ(clock_offset(), 0);
  EXPECT_EQ(queries_, 0);
  mono_ = mono_.load() + 900s;
  EXPECT_EQ(clock_offset(), 30);
  EXPECT_EQ(queries_, 1);
}

TEST_F(NtpTest, ConcurrentCallersShareOneMeasurement) {
  platform::set_env_var(SERVER_ENV, "127.0.0.1:9");
  std::atomic<int> queries{0};
  ClockSource source;
  source.unix_secs = [] { return std::uint64_t{1000}; };
  source.sntp = [&](std::string_view, std::chrono::milliseconds) -> std::optional<std::uint64_t> {
    ++queries;
    // Long enough that every other caller arrives while the measurement runs.
    std::this_thread::sleep_for(50ms);
    return 1000 + 5;
  };
  set_clock_source(source);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> callers;
  std::vector<std::int64_t> seen(8, 0);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&seen, i] { seen[i] = clock_offset(); });
  }
  for (std::thread& t : callers) {
    t.join();
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(queries.load(), 1);
  EXPECT_EQ(seen, std::vector<std::int64_t>(8, 5));
}

TEST_F(NtpTest, CorrectedClockAddsTheOffsetAndSaturates) {
  platform::set_env_var(SERVER_ENV, "127.0.0.1:9");
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t local_at_probe;  // the measurement's local time gives the offset
    std::uint64_t server;
    std::uint64_t local_at_read;
    std::uint64_t corrected;
  };
  const Case cases[] = {
      {1000, 1120, 1000, 1120},
      {1000, 880, 1000, 880},
      {220, 100, 100, 0},            // offset -120 at a local time of 100: held at 0
      {0, max - 10, max - 10, max},  // offset beyond i64: capped, then the sum saturates
  };
  for (const Case& c : cases) {
    reset_offset_cache();
    fake_clocks(c.local_at_probe, c.server);
    ::testing::internal::CaptureStderr();
    clock_offset();
    ::testing::internal::GetCapturedStderr();
    unix_secs_ = c.local_at_read;
    EXPECT_EQ(corrected_now(), c.corrected) << c.local_at_probe << " / " << c.server;
  }
}

TEST(Ntp, SystemClockReadsUnixSeconds) {
  set_clock_source({});
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const std::uint64_t now = unix_now();
  EXPECT_GE(now, static_cast<std::uint64_t>(expected));
  EXPECT_LE(now, static_cast<std::uint64_t>(expected) + 2);
}

}  // namespace
}  // namespace qel::ntp
