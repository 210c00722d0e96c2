// A stream's pump between two loopback endpoints: pieces as read, the end of the stream, its
// limit and the room signal, and the host's buffer capacity.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/daemon/frame.hpp"
#include "qel/daemon/msg.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/platform/pipe.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/notify.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/testing/eventually.hpp"
#include "test_writers.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::nethost {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using qel::testing::identity_of;
using transport::Connection;
using transport::Endpoint;

// A copy without the subscriber, whose socket must close with the buffer.
frame::StreamBuffer snapshot(const std::shared_ptr<GuardedBuffer>& buffer) {
  const std::lock_guard lock(buffer->mutex);
  frame::StreamBuffer copy = buffer->buffer;
  copy.subscriber.reset();
  return copy;
}

// One established mesh connection between two loopback endpoints of the test's runtime, and the
// bidirectional stream `sender` opened on it and `receiver` accepted.
class PumpTest : public ::testing::Test {
 protected:
  // Read under the buffer's own mutex, so entries, seq and closed all come from one moment even
  // while the pump appends on a runtime worker.
  void SetUp() override {
    server_ = bind(identity_of(1));
    client_ = bind(identity_of(2));
    // The accept is spawned before the dial, so the server is already waiting while this thread
    // blocks on the connect.
    auto accepted = rt_.spawn(qel::testing::accept_one(server_));
    // One address: the connection the server accepts first is then the one the client dialled.
    auto dialled = rt_.block_on(endpoint::connect_endpoint(
        client_, qel::testing::first_address(endpoint::endpoint_addr(server_)),
        endpoint::alpn(endpoint::NET_ALPN)));
    ASSERT_TRUE(dialled.has_value()) << dialled.error().debug();
    client_conn_ = *dialled;
    // join_blocking wraps the accept's own optional result, so both the join and the accept must
    // have succeeded.
    auto got = accepted.join_blocking();
    ASSERT_TRUE(got.has_value() && *got);
    server_conn_ = *got;
  }

  // Failure is recorded with EXPECT and a default Endpoint is returned, because ASSERT cannot be
  // used in a function that returns a value.
  Endpoint bind(const identity::Identity& id) {
    auto bound = qel::testing::bind_loopback(rt_, id, {endpoint::alpn(endpoint::NET_ALPN)});
    EXPECT_TRUE(bound.has_value());
    return bound.value_or(Endpoint());
  }

  // Opens a stream with its first bytes, and accepts it on the other side.
  void open_stream(const std::vector<std::uint8_t>& first) {
    // The first bytes are written before the send half is handed back, so the receiver's first
    // read begins with them, ahead of any later write.
    auto open = [](Connection c, std::vector<std::uint8_t> bytes)
        -> asio::awaitable<std::optional<transport::SendStream>> {
      auto s = co_await c.open_bi();
      if (!s || !co_await s->first.write_all(bytes)) {
        co_return std::nullopt;
      }
      co_return s->first;
    };
    auto sent = rt_.block_on(open(client_conn_, first));
    ASSERT_TRUE(sent.has_value());
    sender_ = *sent;
    auto accept = [](Connection c) -> asio::awaitable<std::optional<transport::RecvStream>> {
      auto s = co_await c.accept_bi();
      // Only the receive half is kept; the accepted send half is dropped here.
      co_return s ? std::optional(s->second) : std::nullopt;
    };
    auto got = rt_.block_on(accept(server_conn_));
    ASSERT_TRUE(got.has_value());
    receiver_ = *got;
  }

  void write(std::vector<std::uint8_t> bytes) {
    // write_all resolves only once every byte is taken by the stream; an error fails the test
    // without stopping it.
    auto run = [](transport::SendStream s, std::vector<std::uint8_t> b) -> asio::awaitable<bool> {
      co_return (co_await s.write_all(b)).has_value();
    };
    EXPECT_TRUE(rt_.block_on(run(sender_, std::move(bytes))));
  }

  runtime::Runtime rt_{runtime::RuntimeConfig{2, "qel-test-pump", 5s}};
  Endpoint server_, client_;
  Connection client_conn_, server_conn_;
  transport::SendStream sender_;
  transport::RecvStream receiver_;
};

TEST_F(PumpTest, ForwardsEveryPieceAsReadThenTheEndWhetherFinishedOrReset) {
  struct Case {
    const char* name;
    bool reset;
  };
  // The stream ends in one of two ways: a clean finish, or a reset with code 7 after all data has
  // arrived.
  const Case cases[] = {{"finished", false}, {"reset", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Stream id 5 is the id the data and eof envelopes must carry below.
    auto buffer = std::make_shared<GuardedBuffer>(5, frame::STREAM_CAPACITY);
    // The subscriber writes frames to fds[0]; the reader thread drains fds[1] until EOF, which
    // comes only once the subscriber's writer closes.
    buffer->buffer.subscriber =
        frame::start_subscriber(rt_.handle(), platform::PipeWriter::adopt(fds[0]));
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
      std::uint8_t buf[16384];
      for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) {
        received.insert(received.end(), buf, buf + n);
      }
    });

    // Bytes that are no UTF-8 at all, more than one piece's worth.
    std::vector<std::uint8_t> data(300'000);
    // Setting the top bit keeps every byte outside ASCII; for example, i = 1 gives 0x87.
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(0x80 | (i * 7));
    }
    open_stream({0xff, 0xfe});
    auto pump = rt_.spawn(pump_stream(receiver_, buffer, std::make_shared<runtime::Notify>()));
    write(data);
    if (c.reset) {
      // The reset waits until all 300,002 bytes (2 opening and 300,000 of data) are in the buffer,
      // so the byte comparison below holds in the reset case too.
      ASSERT_TRUE(eventually([&] {
        const auto s = snapshot(buffer);
        std::size_t n = 0;
        for (const auto& e : s.entries) {
          n += e.second.size();
        }
        return n == data.size() + 2;
      }));
      ASSERT_TRUE(sender_.reset(7).has_value());
    } else {
      ASSERT_TRUE(sender_.finish().has_value());
    }
    ASSERT_TRUE(pump.join_blocking().has_value());

    const frame::StreamBuffer done = snapshot(buffer);
    buffer.reset();  // its subscriber's writer sends what is left, then closes the socket
    reader.join();
    ::close(fds[1]);

    EXPECT_TRUE(done.closed);
    std::vector<std::uint8_t> all;
    for (const auto& [seq, bytes] : done.entries) {
      // No entry exceeds MAX_PIECE, so the 300,002 bytes are spread over several entries.
      EXPECT_LE(bytes.size(), MAX_PIECE);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> want{0xff, 0xfe};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(all, want);

    const auto frames = qel::testing::parse_frames(received);
    // One data frame per entry plus a final eof frame; entry seqs run 0, 1, 2, … without gaps.
    ASSERT_EQ(frames.size(), done.entries.size() + 1);
    for (std::size_t i = 0; i < done.entries.size(); ++i) {
      const auto& [seq, bytes] = done.entries[i];
      EXPECT_EQ(seq, i);
      EXPECT_EQ(frames[i], msg::envelope_for_data(5, seq, bytes).to_json());
    }
    // The eof envelope's seq is the entry count, which is the seq the next piece would have had.
    EXPECT_EQ(frames.back(), msg::envelope_for_eof(5, done.entries.size()).to_json());
  }
}

TEST_F(PumpTest, AtItsLimitWaitsUntilRoomIsSignalled) {
  auto buffer = std::make_shared<GuardedBuffer>(9, frame::STREAM_CAPACITY);
  // With a limit of 1, the buffer holds at most one entry before the pump has to wait for room.
  buffer->buffer.limit = 1;
  auto room = std::make_shared<runtime::Notify>();
  open_stream({'a'});
  auto pump = rt_.spawn(pump_stream(receiver_, buffer, room));
  // The opening 'a' fills the limit, so the pump now waits before reading 'b' or the finish.
  ASSERT_TRUE(eventually([&] { return snapshot(buffer).entries.size() == 1; }));
  write({'b'});
  ASSERT_TRUE(sender_.finish().has_value());

  // A signal without room changes nothing: the pump checks again and keeps waiting.
  room->notify_one();
  std::this_thread::sleep_for(50ms);
  // seq is still 1 because 'a' remains in the buffer and nothing was read after it.
  EXPECT_EQ(snapshot(buffer).seq, 1u);
  EXPECT_FALSE(pump.is_finished());

  auto drain = [&] {
    const std::lock_guard lock(buffer->mutex);
    buffer->buffer.entries.clear();
  };
  // Draining clears the entries but leaves seq alone, so numbering continues from 1.
  drain();
  room->notify_one();
  ASSERT_TRUE(eventually([&] { return snapshot(buffer).seq == 2; }));
  EXPECT_FALSE(snapshot(buffer).closed) << "the end is read only once there is room again";

  drain();
  room->notify_one();
  ASSERT_TRUE(pump.join_blocking().has_value());
  // Once the second drain makes room, the pump reads the finish, marks the buffer closed and ends;
  // the end adds no entry, so seq stays 2 and entries stay empty.
  const auto done = snapshot(buffer);
  EXPECT_TRUE(done.closed);
  EXPECT_EQ(done.seq, 2u);
  ASSERT_EQ(done.entries.size(), 0u);
}

TEST(AppendStreamBytes, HostBuffersTrimAtTheirCapacityAndKeepNumbering) {
  const NetShared shared;
  auto buffer = std::make_shared<GuardedBuffer>(1, shared.stream_capacity);
  // capacity + 1 one-byte appends get seqs 0 through capacity. The checks show a capacity of 4096:
  // the seq-0 entry is trimmed, so 4096 entries remain, the front is seq 1 holding byte 1, the
  // back is seq 4096, and the next seq is 4097.
  for (std::uint64_t i = 0; i <= shared.stream_capacity; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    append_stream_bytes(buffer, std::span(&byte, 1));
  }
  const auto s = snapshot(buffer);
  ASSERT_EQ(s.entries.size(), 4096u);
  EXPECT_EQ(s.entries.front().first, 1u);
  EXPECT_EQ(s.entries.front().second, std::vector<std::uint8_t>{1});
  EXPECT_EQ(s.entries.back().first, 4096u);
  EXPECT_EQ(s.seq, 4097u);
}

}  // namespace
}  // namespace qel::nethost
