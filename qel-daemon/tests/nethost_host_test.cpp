// The network host over real loopback QUIC: start-up and release, the registration of mesh
// connections and their streams, the pairing handoff, and admission through a hook.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "buffered_bytes.hpp"
#include "qel/daemon/frame.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/daemon/seedproofx.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/platform/pipe.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/notices.hpp"
#include "qel/testing/proc.hpp"
#include "temp_home.hpp"
#include "test_writers.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::nethost {
namespace {

using namespace std::chrono_literals;
using qel::testing::buffered_bytes;
using qel::testing::eventually;
using qel::testing::hex_of;
using qel::testing::identity_of;
using qel::testing::threads_gone;
using qel::testing::threads_named;

NetHostConfig loopback_config(SharedHook hook = nullptr) {
  return NetHostConfig{identity_of(0x42), endpoint::RelayChoice::disabled(), std::move(hook),
                       endpoint::EndpointBindMode::loopback(), true};
}

std::vector<std::uint8_t> concat(const frame::StreamBuffer& buffer) {
  std::vector<std::uint8_t> all;
  for (const auto& [seq, bytes] : buffer.entries) {
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

// A copy of one stream's buffer, taken under its lock.
std::optional<frame::StreamBuffer> stream_snapshot(const NetShared& shared, std::uint64_t id) {
  auto entry = shared.streams.with([&](const auto& map) -> std::shared_ptr<StreamEntry> {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  });
  if (!entry) {
    return std::nullopt;
  }
  const std::lock_guard lock(entry->buffer->mutex);
  return entry->buffer->buffer;
}

// `n` bytes that differ from their neighbours, so that a piece out of place shows.
std::vector<std::uint8_t> patterned(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 7);
  }
  return out;
}

// The id of a stream the peer with key `hex` opened, if any.
std::optional<std::uint64_t> stream_of_peer(const NetShared& shared, const std::string& hex) {
  return shared.streams.with([&](const auto& map) -> std::optional<std::uint64_t> {
    for (const auto& [id, entry] : map) {
      if (entry->remote_id_hex == hex) {
        return id;
      }
    }
    return std::nullopt;
  });
}

bool stream_closed(const NetShared& shared, std::uint64_t id) {
  auto snap = stream_snapshot(shared, id);
  return snap && snap->closed;
}

std::vector<msg::NetPresenceEvent> events_of(const NetShared& shared) {
  return shared.events.with([](const frame::EventRing& ring) {
    return std::vector<msg::NetPresenceEvent>(ring.entries.begin(), ring.entries.end());
  });
}

std::size_t connection_count(const NetShared& shared) {
  return shared.connections.with([](const auto& map) { return map.size(); });
}

// The peers' side: its own runtime and endpoints, dialling the host.
class NetHostTest : public qel::testing::TempHome {
 protected:
  void TearDown() override {
    host_.reset();
    TempHome::TearDown();
  }

  void start_host(SharedHook hook = nullptr) { start_host(loopback_config(std::move(hook))); }
  void start_host(NetHostConfig config) {
    auto started = NetHost::start(std::move(config));
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    host_.emplace(std::move(*started));
  }
  const NetShared& shared() const { return host_->shared(); }

  transport::Endpoint bind_peer(const identity::Identity& id, std::string_view alpn) {
    auto bound = qel::testing::bind_loopback(peers_, id, {endpoint::alpn(alpn)});
    EXPECT_TRUE(bound.has_value()) << bound.error().debug();
    return bound.value_or(transport::Endpoint());
  }

  std::expected<transport::Connection, endpoint::EndpointError> dial(transport::Endpoint from,
                                                                     std::string_view alpn) {
    // One address: the host's events and ids are then of this dial's connection alone.
    return peers_.block_on(endpoint::connect_endpoint(
        std::move(from), qel::testing::first_address(host_->endpoint_addr()),
        endpoint::alpn(alpn)));
  }

  // Mesh connections from `a`, then from `b`, each registered (ids 1 and 2) and announced before
  // the next step: a connection is in the table a moment before its "connected" event is in the
  // ring, and a close that came between the two could have its "disconnected" go first.
  void dial_two(const identity::Identity& a, const identity::Identity& b,
                std::optional<transport::Connection>& conn_a,
                std::optional<transport::Connection>& conn_b) {
    const std::size_t events = events_of(shared()).size();
    auto dialled_a = dial(bind_peer(a, endpoint::NET_ALPN), endpoint::NET_ALPN);
    ASSERT_TRUE(dialled_a.has_value()) << dialled_a.error().debug();
    conn_a = std::move(*dialled_a);
    ASSERT_TRUE(eventually([&] { return connection_count(shared()) == 1; }));
    ASSERT_TRUE(eventually([&] { return events_of(shared()).size() == events + 1; }));
    auto dialled_b = dial(bind_peer(b, endpoint::NET_ALPN), endpoint::NET_ALPN);
    ASSERT_TRUE(dialled_b.has_value()) << dialled_b.error().debug();
    conn_b = std::move(*dialled_b);
    ASSERT_TRUE(eventually([&] { return connection_count(shared()) == 2; }));
    ASSERT_TRUE(eventually([&] { return events_of(shared()).size() == events + 2; }));
  }

  // Opens a stream, writes `bytes` and finishes it.
  void send_stream(transport::Connection& conn, const std::vector<std::uint8_t>& bytes) {
    auto run = [](transport::Connection c,
                  std::vector<std::uint8_t> data) -> asio::awaitable<void> {
      auto stream = co_await c.open_bi();
      EXPECT_TRUE(stream.has_value());
      if (!stream) {
        co_return;
      }
      if (!data.empty()) {
        auto written = co_await stream->first.write_all(data);
        EXPECT_TRUE(written.has_value());
      }
      EXPECT_TRUE(stream->first.finish().has_value());
    };
    peers_.block_on(run(conn, bytes));
  }

  // An honest peer (key 2) dials and sends `message` on a stream of its own. Stream ids follow
  // arrival, so the stream is found by its peer, not by its place: its id, once registered.
  std::optional<std::uint64_t> honest_stream(const std::vector<std::uint8_t>& message) {
    auto dialled = dial(bind_peer(identity_of(2), endpoint::NET_ALPN), endpoint::NET_ALPN);
    EXPECT_TRUE(dialled.has_value());
    if (!dialled) {
      return std::nullopt;
    }
    honest_ = std::move(*dialled);
    send_stream(*honest_, message);
    std::optional<std::uint64_t> id;
    EXPECT_TRUE(eventually([&] {
      id = stream_of_peer(shared(), hex_of(identity_of(2)));
      return id.has_value();
    }));
    return id;
  }

  runtime::Runtime peers_{runtime::RuntimeConfig{2, "qel-test-peer", 5s}};
  std::optional<NetHost> host_;
  std::optional<transport::Connection> honest_;  // held while its stream is read
};

TEST_F(NetHostTest, DroppedRightAfterStartLeavesNoHostThread) {
  ntp::set_ntp_enabled(true);
  start_host();
  EXPECT_FALSE(ntp::ntp_enabled()) << "a loopback host never asks a time server";
  EXPECT_EQ(threads_named(THREAD_NAME), HOST_WORKERS);
  host_.reset();
  EXPECT_TRUE(threads_gone(THREAD_NAME));
}

TEST_F(NetHostTest, BindFailureReturnsTheEndpointTextAndLeavesNoHostThread) {
  // Holds a loopback port; the host's wildcard bind of the same port then fails. Nothing is sent.
  const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  ntp::set_ntp_enabled(false);
  NetHostConfig config = loopback_config();
  config.bind = endpoint::EndpointBindMode::fixed_port(port);
  auto started = NetHost::start(std::move(config));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, NetHostError::Kind::Bind);
  EXPECT_TRUE(started.error().display().starts_with("endpoint bind failed: "))
      << started.error().display();
  EXPECT_EQ(started.error().debug(),
            "Custom { kind: Other, error: \"" + started.error().display() + "\" }");
  EXPECT_TRUE(ntp::ntp_enabled()) << "a host on a fixed port corrects its pairing clock";
  EXPECT_TRUE(threads_gone(THREAD_NAME));
  ::close(held);
}

// A local client at the reading end of a Unix socket pair; the host's subscriber gets the
// writing end.
class SocketClient {
 public:
  SocketClient() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    write_fd_ = fds[0];
    read_fd_ = fds[1];
    ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
  }
  ~SocketClient() {
    ::close(read_fd_);
    if (write_fd_ >= 0) {
      ::close(write_fd_);
    }
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // The writing end, for the host; once.
  platform::PipeWriter writer() {
    return platform::PipeWriter::adopt(std::exchange(write_fd_, -1));
  }

  // Fills the socket with bytes this client never reads: from now on not one byte more gets
  // through until it reads. Before writer().
  void fill() {
    const int flags = ::fcntl(write_fd_, F_GETFL);
    ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
    // The socket refuses a large write while a smaller one still fits.
    const std::vector<std::uint8_t> junk(65536, 0);
    for (const std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
      while (::send(write_fd_, junk.data(), size, MSG_NOSIGNAL) > 0) {
      }
    }
    ::fcntl(write_fd_, F_SETFL, flags);
  }

  // Reads what has arrived; true once `frames` complete frames are in.
  bool has_frames(std::size_t frames) {
    (void)read_available();
    std::size_t pos = 0, count = 0;
    while (bytes.size() - pos >= 4) {
      const std::size_t len = (std::size_t{bytes[pos]} << 24) |
                              (std::size_t{bytes[pos + 1]} << 16) |
                              (std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
      if (bytes.size() - pos - 4 < len) {
        break;
      }
      pos += 4 + len;
      ++count;
    }
    return count >= frames;
  }

  // Reads what has arrived; true once the host has closed its end.
  bool closed() { return read_available(); }

  std::vector<std::uint8_t> bytes;

 private:
  bool read_available() {
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) {
        return n == 0;
      }
      bytes.insert(bytes.end(), buf, buf + n);
    }
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
};

using qel::testing::Notices;

TEST_F(NetHostTest, MeshConnectionsGetIdsInOrderWithConnectedThenDisconnectedEvents) {
  start_host();
  SocketClient client;
  host_->subscribe_events(host_->open_subscriber(client.writer()));
  const auto a = identity_of(1), b = identity_of(2);

  // A peer that offers an id the host does not speak is refused, and the loop goes on.
  auto stranger =
      dial(bind_peer(identity_of(3), endpoint::PAIR_MEET_ALPN), endpoint::PAIR_MEET_ALPN);
  EXPECT_FALSE(stranger.has_value());

  std::optional<transport::Connection> conn_a, conn_b;
  ASSERT_NO_FATAL_FAILURE(dial_two(a, b, conn_a, conn_b));

  shared().connections.with([&](const auto& map) {
    ASSERT_TRUE(map.contains(1) && map.contains(2));
    EXPECT_EQ(map.at(1).remote_id_hex, hex_of(a));
    EXPECT_EQ(map.at(2).remote_id_hex, hex_of(b));
    EXPECT_TRUE(map.at(1).admission.empty());
  });

  conn_a->close(0, {});
  ASSERT_TRUE(eventually([&] { return events_of(shared()).size() == 3; }));
  EXPECT_EQ(connection_count(shared()), 1u);
  EXPECT_TRUE(shared().connections.with([](const auto& map) { return map.contains(2); }));

  const std::vector<msg::NetPresenceEvent> want = {{0, "connected", 1, hex_of(a)},
                                                   {1, "connected", 2, hex_of(b)},
                                                   {2, "disconnected", 1, hex_of(a)}};
  EXPECT_EQ(events_of(shared()), want);

  // The local client saw the same three events, each as one exact frame.
  ASSERT_TRUE(eventually([&] { return client.has_frames(3); }));
  std::vector<std::uint8_t> expected;
  for (const auto& e : want) {
    const std::string body =
        "{\"protocol_version\":1,\"kind\":\"net-presence-event\",\"payload\":{\"seq\":" +
        std::to_string(e.seq) + ",\"kind\":\"" + e.kind +
        "\",\"conn_id\":" + std::to_string(e.conn_id) + ",\"remote_id_hex\":\"" + e.remote_id_hex +
        "\"}}";
    const auto len = static_cast<std::uint32_t>(body.size());
    expected.insert(expected.end(),
                    {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                     static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    expected.insert(expected.end(), body.begin(), body.end());
  }
  EXPECT_EQ(client.bytes, expected);
}

TEST_F(NetHostTest, StreamsAreNumberedAcrossConnectionsAndKeepTheirBytesUnchanged) {
  start_host();
  auto conn_a = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn_a.has_value());
  ASSERT_TRUE(eventually([&] { return connection_count(shared()) == 1; }));
  auto conn_b = dial(bind_peer(identity_of(2), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn_b.has_value());
  ASSERT_TRUE(eventually([&] { return connection_count(shared()) == 2; }));

  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  const std::vector<std::uint8_t> not_utf8{0xff, 0xfe, 0x00, 0xc3, 0x28, 0x80};
  struct Case {
    transport::Connection* conn;
    std::uint64_t conn_id;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{&*conn_a, 1, text}, {&*conn_b, 2, not_utf8}, {&*conn_a, 1, {}}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    send_stream(*cases[i].conn, cases[i].bytes);
    ASSERT_TRUE(eventually([&] { return stream_closed(shared(), i + 1); })) << "stream " << i + 1;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::uint64_t id = i + 1;
    const auto entry = shared().streams.with([&](const auto& map) { return map.at(id); });
    EXPECT_EQ(entry->conn_id, cases[i].conn_id) << "stream " << id;
    EXPECT_EQ(entry->remote_id_hex,
              hex_of(identity_of(static_cast<std::uint8_t>(cases[i].conn_id))));
    EXPECT_FALSE(entry->flag);
    const auto snap = stream_snapshot(shared(), id);
    EXPECT_EQ(snap->stream_id, id);
    EXPECT_EQ(concat(*snap), cases[i].bytes) << "stream " << id;
    EXPECT_EQ(snap->seq, snap->entries.size());
  }
  // A stream finished without data ends with no pieces at all.
  EXPECT_EQ(stream_snapshot(shared(), 3)->seq, 0u);
}

// A peer opens its streams under a limit of streams open at once (128), not over the connection's
// life: each stream it finishes is finished by the host too, and its place comes back. One
// connection carries 3000 short streams, one after another, and every one reaches the host. The
// peer keeps its receive halves, as a peer waiting for an answer does (one that lets go of them
// tells the host to stop sending, which ends the host's half as well).
TEST_F(NetHostTest, OneConnectionOpensThousandsOfShortStreamsOverItsLife) {
  start_host();
  auto conn = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn.has_value()) << conn.error().debug();
  constexpr std::size_t kStreams = 3000;
  auto opened = peers_.block_on([](transport::Connection c) -> asio::awaitable<std::string> {
    const std::vector<std::uint8_t> one{0x31};
    std::vector<transport::RecvStream> kept;
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto stream = co_await runtime::with_timeout(20s, c.open_bi());
      if (!stream) {
        co_return "stream " + std::to_string(i + 1) + " waited 20 s for its place";
      }
      if (!*stream) {
        co_return "stream " + std::to_string(i + 1) + ": " + (*stream).error().debug();
      }
      if (!co_await (*stream)->first.write_all(one) || !(*stream)->first.finish()) {
        co_return "stream " + std::to_string(i + 1) + ": write";
      }
      kept.push_back(std::move((*stream)->second));
    }
    // The host's half of the last stream ends with no bytes.
    auto answer = co_await runtime::with_timeout(20s, kept.back().read_to_end(16));
    if (!answer || !*answer || !(*answer)->empty()) {
      co_return std::string("the host never finished its half of the last stream");
    }
    co_return "all";
  }(*conn));
  EXPECT_EQ(opened, "all");
  ASSERT_TRUE(eventually([&] { return stream_closed(shared(), kStreams); }));
  EXPECT_EQ(concat(*stream_snapshot(shared(), kStreams)), std::vector<std::uint8_t>{0x31});
}

TEST_F(NetHostTest, LargeWriteArrivesAsSeveralPiecesOfAtMost64KiB) {
  start_host();
  auto conn = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn.has_value());
  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  }
  send_stream(*conn, big);
  ASSERT_TRUE(eventually([&] { return stream_closed(shared(), 1); }));

  const auto snap = stream_snapshot(shared(), 1);
  EXPECT_GE(snap->entries.size(), big.size() / MAX_PIECE);
  std::uint64_t next = 0;
  for (const auto& [seq, bytes] : snap->entries) {
    EXPECT_EQ(seq, next++);
    EXPECT_LE(bytes.size(), MAX_PIECE);
    EXPECT_FALSE(bytes.empty());
  }
  EXPECT_EQ(snap->seq, next);
  EXPECT_EQ(concat(*snap), big);
}

class CountingHook final : public AdmissionHook {
 public:
  explicit CountingHook(std::vector<seedproofx::SubnetKey> keys) : keys_(std::move(keys)) {}
  std::vector<seedproofx::SubnetKey> subnet_keys() const override {
    ++calls;
    return keys_;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::vector<seedproofx::SubnetKey> keys_;
};

subnet::Seed pairing_seed() {
  subnet::Seed seed;
  seed.fill(0x5a);
  return seed;
}

// Puts a subnet into subnet.json, for the host's pairing responder to find.
void save_subnet(const std::string& name, const subnet::Seed& seed) {
  auto store = subnet::SubnetStore::load();
  ASSERT_TRUE(store.create(name, seed, 1).has_value());
  ASSERT_TRUE(store.save().has_value());
}

seedproofx::SubnetKey key_of(std::string name, std::uint8_t fill) {
  return seedproofx::SubnetKey{std::move(name), seedproofx::Bytes(32, fill), std::nullopt, 1};
}

TEST_F(NetHostTest, PairingConnectionGoesToTheResponderAndLeavesNoTraceEvenWithAHook) {
  const subnet::Seed seed = pairing_seed();
  ASSERT_NO_FATAL_FAILURE(save_subnet("tandrove", seed));

  auto hook = std::make_shared<CountingHook>(std::vector{key_of("alpha", 7)});
  start_host(hook);
  const auto code = totp::totp_code_at(seed, pairhost::ceremony_now());
  auto joined = peers_.block_on(pairhost::pair_join(bind_peer(identity_of(9), endpoint::PAIR_ALPN),
                                                    "tandrove", code, host_->endpoint_addr()));
  ASSERT_TRUE(joined.has_value()) << joined.error().debug();

  EXPECT_EQ(hook->calls, 0);
  EXPECT_EQ(connection_count(shared()), 0u);
  EXPECT_TRUE(events_of(shared()).empty());
  EXPECT_TRUE(shared().streams.with([](const auto& map) { return map.empty(); }));
  EXPECT_EQ(shared().next_conn_id.load(), 1u);
  EXPECT_EQ(shared().next_stream_id.load(), 1u);
}

// A local client that stops reading holds up neither the host nor another client: mesh peers
// still connect and disconnect, a stream's bytes still reach a second client, and a pairing still
// completes. The stalled client alone is dropped, with one notice, once it has taken nothing for
// the stall limit; the next client to subscribe gets the events from then on.
TEST_F(NetHostTest, ClientThatStopsReadingIsDroppedAndHoldsUpNothingElse) {
  const subnet::Seed seed = pairing_seed();
  ASSERT_NO_FATAL_FAILURE(save_subnet("tandrove", seed));
  Notices notices;
  NetHostConfig config = loopback_config();
  config.subscribers.stall_limit = 3s;
  config.subscribers.notice = notices.hook();
  start_host(std::move(config));

  // Its socket is full before the first frame: the host's very first event finds it stalled.
  SocketClient stalled;
  stalled.fill();
  host_->subscribe_events(host_->open_subscriber(stalled.writer()));

  const auto a = identity_of(1), b = identity_of(2), c = identity_of(3);
  std::optional<transport::Connection> conn_a, conn_b;
  ASSERT_NO_FATAL_FAILURE(dial_two(a, b, conn_a, conn_b));
  conn_a->close(0, {});
  ASSERT_TRUE(eventually([&] { return events_of(shared()).size() == 3; }));

  // A second client follows a stream of b's from its first piece on.
  auto sending = peers_.block_on(
      [](transport::Connection conn) -> asio::awaitable<std::optional<transport::SendStream>> {
        auto s = co_await conn.open_bi();
        const std::vector<std::uint8_t> first{'h', 'i'};
        if (!s || !co_await s->first.write_all(first)) {
          co_return std::nullopt;
        }
        co_return s->first;
      }(*conn_b));
  ASSERT_TRUE(sending.has_value());
  ASSERT_TRUE(eventually([&] {
    const auto snap = stream_snapshot(shared(), 1);
    return snap && snap->seq >= 1;
  }));
  SocketClient reader;
  auto reading = host_->open_subscriber(reader.writer());
  const auto entry = shared().streams.with([](const auto& map) { return map.at(1); });
  std::uint64_t followed_from = 0;
  {
    const std::lock_guard lock(entry->buffer->mutex);
    entry->buffer->buffer.subscriber = reading;
    followed_from = entry->buffer->buffer.seq;
  }
  const bool finished = peers_.block_on([](transport::SendStream s) -> asio::awaitable<bool> {
    const std::vector<std::uint8_t> rest{0xff, 0x00, 't', 'h', 'e', 'r', 'e'};
    co_return (co_await s.write_all(rest)).has_value() && s.finish().has_value();
  }(*sending));
  ASSERT_TRUE(finished);
  ASSERT_TRUE(eventually([&] { return stream_closed(shared(), 1); }));
  const auto done = stream_snapshot(shared(), 1);
  std::vector<nlohmann::ordered_json> want_frames;
  for (const auto& [seq, bytes] : done->entries) {
    if (seq >= followed_from) {
      want_frames.push_back(msg::envelope_for_data(1, seq, bytes).to_json());
    }
  }
  want_frames.push_back(msg::envelope_for_eof(1, done->seq).to_json());
  ASSERT_TRUE(eventually([&] { return reader.has_frames(want_frames.size()); }));
  EXPECT_EQ(qel::testing::parse_frames(reader.bytes), want_frames);

  const auto code = totp::totp_code_at(seed, pairhost::ceremony_now());
  auto joined = peers_.block_on(pairhost::pair_join(bind_peer(identity_of(9), endpoint::PAIR_ALPN),
                                                    "tandrove", code, host_->endpoint_addr()));
  ASSERT_TRUE(joined.has_value()) << joined.error().debug();

  ASSERT_TRUE(eventually([&] { return !notices.lines().empty(); }, 30s));
  const auto lines = notices.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("SUBSCRIBER_DROPPED: accepted nothing for 3000 ms; "))
      << lines[0];
  EXPECT_TRUE(eventually([&] { return stalled.closed(); })) << "the stalled client's socket closes";
  EXPECT_FALSE(reader.closed()) << "the reading client stays";

  SocketClient next;
  host_->subscribe_events(host_->open_subscriber(next.writer()));
  auto conn_c = dial(bind_peer(c, endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn_c.has_value()) << conn_c.error().debug();
  ASSERT_TRUE(eventually([&] { return next.has_frames(1); }));
  const auto frames = qel::testing::parse_frames(next.bytes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], msg::envelope_for_presence({3, "connected", 3, hex_of(c)}).to_json());
  EXPECT_EQ(events_of(shared()).size(), 4u);
  EXPECT_EQ(notices.lines().size(), 1u);
}

TEST_F(NetHostTest, HookAdmitsOnlyAPeerThatProvesAKeyAndARefusedPeerUsesNoId) {
  auto hook = std::make_shared<CountingHook>(std::vector{key_of("alpha", 7)});
  start_host(hook);
  auto admit_as = [&](const identity::Identity& who, std::uint8_t secret_fill,
                      std::optional<transport::Connection>& keep) {
    auto conn = dial(bind_peer(who, endpoint::NET_ALPN), endpoint::NET_ALPN);
    EXPECT_TRUE(conn.has_value());
    keep = *conn;
    auto run = [](transport::Connection c, identity::PublicKey local,
                  std::vector<seedproofx::SubnetKey> table)
        -> asio::awaitable<std::optional<seedproofx::Admission>> {
      co_return co_await seedproofx::admit(c, local, seedproofx::SeedProofRole::Dialer,
                                           std::move(table), std::nullopt, jsonio::Json(nullptr));
    };
    return peers_.block_on(run(*conn, who.public_key(), {key_of("alpha", secret_fill)}));
  };

  std::optional<transport::Connection> refused, admitted;
  EXPECT_FALSE(admit_as(identity_of(1), 8, refused).has_value());
  EXPECT_TRUE(eventually([&] { return hook->calls == 1; }));
  auto ok = admit_as(identity_of(2), 7, admitted);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, seedproofx::Admission{"alpha"});
  ASSERT_TRUE(eventually([&] { return connection_count(shared()) == 1; }));

  shared().connections.with([&](const auto& map) {
    ASSERT_TRUE(map.contains(1)) << "the refused peer used no id";
    EXPECT_EQ(map.at(1).remote_id_hex, hex_of(identity_of(2)));
    EXPECT_EQ(map.at(1).admission, seedproofx::Admission{"alpha"});
  });
  const std::vector<msg::NetPresenceEvent> want = {{0, "connected", 1, hex_of(identity_of(2))}};
  // The event follows the table entry by a moment.
  EXPECT_TRUE(eventually([&] { return !events_of(shared()).empty(); }));
  EXPECT_EQ(events_of(shared()), want);
  EXPECT_EQ(hook->calls, 2);
}

TEST_F(NetHostTest, HookedHostClosesADialerThatFallsSilentDuringAdmission) {
  auto hook = std::make_shared<CountingHook>(std::vector{key_of("alpha", 7)});
  NetHostConfig config = loopback_config(hook);
  config.admission_limit = 500ms;
  start_host(std::move(config));
  auto conn = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn.has_value());
  // Half a length prefix, then silence; the peer's transport still answers every keep-alive.
  auto closed = peers_.block_on([](transport::Connection c) -> asio::awaitable<bool> {
    auto stream = co_await c.open_bi();
    if (!stream) {
      co_return false;
    }
    const std::array<std::uint8_t, 2> half{0, 0};
    (void)co_await stream->first.write_all(half);
    auto reason = co_await runtime::with_timeout(20s, c.closed());
    co_return reason.has_value();
  }(*conn));
  EXPECT_TRUE(closed) << "the host kept the silent dialer";
  EXPECT_EQ(hook->calls, 1);
  EXPECT_EQ(connection_count(shared()), 0u);
  EXPECT_TRUE(events_of(shared()).empty());
  EXPECT_EQ(shared().next_conn_id.load(), 1u);
}

// Streams of peers that proved nothing share the host's budget: a peer sending far more than it
// is held at the budget, nothing buffered is dropped, and once the buffers are drained an honest
// stream arrives whole.
TEST_F(NetHostTest, UnadmittedStreamsStopAtTheHostsBudgetAndResumeAsItIsDrained) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  constexpr std::size_t kStreams = 4;
  constexpr std::size_t kPerStream = std::size_t{8} << 20;
  NetHostConfig config = loopback_config();
  config.stream_budget = kBudget;
  start_host(std::move(config));
  auto flooder = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(flooder.has_value());

  auto flood = [](transport::Connection c, std::uint8_t fill) -> asio::awaitable<void> {
    auto s = co_await c.open_bi();
    if (!s) {
      co_return;
    }
    const std::vector<std::uint8_t> chunk(MAX_PIECE, fill);
    for (std::size_t sent = 0; sent < kPerStream; sent += chunk.size()) {
      if (!co_await s->first.write_all(chunk)) {
        co_return;
      }
    }
    (void)s->first.finish();
  };
  for (std::size_t i = 0; i < kStreams; ++i) {
    (void)peers_.spawn(flood(*flooder, static_cast<std::uint8_t>(i + 1)));
  }
  ASSERT_TRUE(eventually([&] { return buffered_bytes(shared()) == kBudget; }))
      << buffered_bytes(shared());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(buffered_bytes(shared()), kBudget);
  EXPECT_EQ(shared().stream_budget->used(), kBudget);

  // An honest peer's stream waits behind the full budget.
  const std::vector<std::uint8_t> message = patterned(200000);
  const std::optional<std::uint64_t> honest_id = honest_stream(message);
  ASSERT_TRUE(honest_id.has_value());
  const std::string honest_hex = hex_of(identity_of(2));

  // The local client takes what is buffered, stream by stream, as it arrives. Every piece of
  // the flood comes out in order and unchanged, and the budget is never exceeded.
  std::map<std::uint64_t, std::uint64_t> next_seq;
  std::map<std::uint64_t, std::size_t> received;
  std::map<std::uint64_t, std::uint8_t> fill;
  std::vector<std::uint8_t> honest_bytes;
  const auto all_in = [&] {
    const auto entries = shared().streams.with([](const auto& map) {
      std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> all(map.begin(),
                                                                              map.end());
      return all;
    });
    for (const auto& [id, entry] : entries) {
      EXPECT_LE(shared().stream_budget->used(), kBudget);
      for (auto& [seq, bytes] : drain_stream(entry->buffer, entry->room, 64)) {
        EXPECT_EQ(seq, next_seq[id]++);
        received[id] += bytes.size();
        if (id == *honest_id) {
          honest_bytes.insert(honest_bytes.end(), bytes.begin(), bytes.end());
        } else {
          // Each flooding stream carries one fill byte of its own throughout.
          if (received[id] == bytes.size()) {
            fill[id] = bytes.front();
          }
          EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(),
                                  [&](std::uint8_t b) { return b == fill[id]; }));
        }
      }
    }
    return stream_closed(shared(), *honest_id) && received[*honest_id] == message.size();
  };
  ASSERT_TRUE(eventually(all_in, 60s));
  EXPECT_EQ(honest_bytes, message);
}

// Streams of a connection that has ended go once the local client has taken them to their end:
// a peer that opened 1000 short streams and left leaves no entry and no budgeted byte behind.
TEST_F(NetHostTest, StreamsOfAPeerThatLeftGoOnceTakenAndLeaveNothingBehind) {
  start_host();
  auto conn = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn.has_value()) << conn.error().debug();
  constexpr std::size_t kStreams = 1000;
  const std::vector<std::uint8_t> one{0x31};
  for (std::size_t i = 0; i < kStreams; ++i) {
    send_stream(*conn, one);
  }
  ASSERT_TRUE(eventually([&] {
    for (std::uint64_t id = 1; id <= kStreams; ++id) {
      if (!stream_closed(shared(), id)) {
        return false;
      }
    }
    return true;
  }));
  conn->close(0, {});
  // The "disconnected" event follows the telling of the connection's streams; the connection's
  // entry goes before, so its count alone could let the takes below race with the telling.
  ASSERT_TRUE(eventually([&] {
    const auto events = events_of(shared());
    return std::any_of(events.begin(), events.end(),
                       [](const msg::NetPresenceEvent& e) { return e.kind == "disconnected"; });
  }));
  // Nothing is let go before the local client has read it.
  EXPECT_EQ(shared().streams.with([](const auto& map) { return map.size(); }), kStreams);
  for (std::uint64_t id = 1; id <= kStreams; ++id) {
    auto pieces = host_->take_stream(id, 64);
    ASSERT_EQ(pieces.size(), 1u) << "stream " << id;
    EXPECT_EQ(pieces[0].second, one);
  }
  EXPECT_EQ(shared().streams.with([](const auto& map) { return map.size(); }), 0u);
  EXPECT_EQ(shared().ended_streams.with([](const auto& ids) { return ids.size(); }), 0u);
  EXPECT_EQ(shared().stream_budget->used(), 0u);
  EXPECT_TRUE(host_->take_stream(1, 64).empty());
}

// A peer that filled the budget and left cannot keep later peers out: nobody reads its streams,
// yet the budget frees them, oldest first, when an honest stream needs room, and the honest
// stream arrives whole. Admitted or not, every stream counts against the one budget.
TEST_F(NetHostTest, APeerThatFilledTheBudgetAndLeftCannotKeepLaterPeersOut) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  NetHostConfig config = loopback_config();
  config.stream_budget = kBudget;
  start_host(std::move(config));
  auto flooder = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(flooder.has_value());
  auto flood = [](transport::Connection c) -> asio::awaitable<void> {
    auto s = co_await c.open_bi();
    if (!s) {
      co_return;
    }
    const std::vector<std::uint8_t> chunk(MAX_PIECE, 0xee);
    for (int i = 0; i < 64; ++i) {
      if (!co_await s->first.write_all(chunk)) {
        co_return;
      }
    }
  };
  for (int i = 0; i < 4; ++i) {
    (void)peers_.spawn(flood(*flooder));
  }
  ASSERT_TRUE(eventually([&] { return buffered_bytes(shared()) == kBudget; }))
      << buffered_bytes(shared());
  flooder->close(0, {});
  ASSERT_TRUE(eventually([&] { return connection_count(shared()) == 0; }));

  const std::vector<std::uint8_t> message = patterned(3 * kBudget / 2);
  const std::optional<std::uint64_t> honest_id = honest_stream(message);
  ASSERT_TRUE(honest_id.has_value());
  const std::string honest_hex = hex_of(identity_of(2));
  // The local client reads the honest stream alone.
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& [seq, bytes] : host_->take_stream(*honest_id, 64)) {
          got.insert(got.end(), bytes.begin(), bytes.end());
        }
        EXPECT_LE(shared().stream_budget->used(), kBudget);
        // Taken to its end, the stream goes: our half was done with the peer's.
        return got.size() == message.size() &&
               (stream_closed(shared(), *honest_id) || !stream_snapshot(shared(), *honest_id));
      },
      60s))
      << got.size() << " of " << message.size() << " bytes";
  EXPECT_EQ(got, message);
  // The flooder's streams (ids below the honest one) went to make room, as many as needed and
  // oldest first: those left are the newest.
  const auto left = shared().streams.with([&](const auto& map) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entry] : map) {
      if (entry->remote_id_hex != honest_hex) {
        ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  });
  EXPECT_LT(left.size(), *honest_id - 1);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i], *honest_id - left.size() + i) << "an older stream stayed";
  }
}

// A live connection's streams go once the local client has taken each to its end: a peer that
// stays connected and sends stream after stream leaves no entry and nothing counted behind. An
// entry goes only once taken, so the client sees every stream, an empty one too.
TEST_F(NetHostTest, StreamsOfALiveConnectionGoOnceTakenToTheirEnd) {
  start_host();
  auto conn = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn.has_value()) << conn.error().debug();
  constexpr std::uint64_t kStreams = 300;
  for (std::uint64_t i = 0; i < kStreams; ++i) {
    send_stream(*conn, i % 3 == 0 ? std::vector<std::uint8_t>{} : patterned(i));
  }
  ASSERT_TRUE(eventually([&] {
    for (std::uint64_t id = 1; id <= kStreams; ++id) {
      if (!stream_closed(shared(), id)) {
        return false;
      }
    }
    return true;
  }));
  for (std::uint64_t id = 1; id <= kStreams; ++id) {
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(eventually([&] {
      for (auto& [seq, bytes] : host_->take_stream(id, 64)) {
        got.insert(got.end(), bytes.begin(), bytes.end());
      }
      return !stream_snapshot(shared(), id).has_value();
    })) << "stream "
        << id;
    EXPECT_EQ(got, (id - 1) % 3 == 0 ? std::vector<std::uint8_t>{} : patterned(id - 1));
  }
  EXPECT_EQ(connection_count(shared()), 1u);
  EXPECT_EQ(shared().streams.with([](const auto& map) { return map.size(); }), 0u);
  // The acceptor already holds a place for the peer's next stream.
  EXPECT_LE(shared().stream_budget->streams(), 1u);
  EXPECT_EQ(shared().stream_budget->used(), 0u);
}

// The host holds at most its share of stream entries: the peer's further streams wait in the
// transport, and each stream the local client takes to its end lets the next one in, so every
// stream arrives, in order, and never more than the limit are held at once.
TEST_F(NetHostTest, StreamsBeyondTheEntryLimitWaitUntilTakenOnesGo) {
  NetHostConfig config = loopback_config();
  config.memory_limit = std::size_t{512} << 10;
  const std::size_t limit = memory_shares(config.memory_limit).max_stream_entries;
  ASSERT_EQ(limit, 8u);
  start_host(std::move(config));
  auto conn = dial(bind_peer(identity_of(1), endpoint::NET_ALPN), endpoint::NET_ALPN);
  ASSERT_TRUE(conn.has_value()) << conn.error().debug();
  constexpr std::uint64_t kStreams = 30;
  auto sender = peers_.spawn([](transport::Connection c) -> asio::awaitable<void> {
    for (std::uint64_t i = 0; i < kStreams; ++i) {
      auto s = co_await c.open_bi();
      if (!s) {
        co_return;
      }
      const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(i)};
      (void)co_await s->first.write_all(one);
      (void)s->first.finish();
    }
  }(*conn));
  std::size_t most_held = 0;
  const auto held = [&] {
    const std::size_t n = shared().streams.with([](const auto& map) { return map.size(); });
    most_held = std::max(most_held, n);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return held() == limit; }));
  for (std::uint64_t id = 1; id <= kStreams; ++id) {
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(eventually([&] {
      (void)held();
      for (auto& [seq, bytes] : host_->take_stream(id, 64)) {
        got.insert(got.end(), bytes.begin(), bytes.end());
      }
      return !got.empty() && !stream_snapshot(shared(), id).has_value();
    })) << "stream "
        << id;
    EXPECT_EQ(got, std::vector<std::uint8_t>{static_cast<std::uint8_t>(id - 1)});
    EXPECT_LE(shared().stream_budget->streams(), limit);
  }
  (void)peers_.block_on(sender.join());
  EXPECT_EQ(most_held, limit);
}

}  // namespace
}  // namespace qel::nethost
