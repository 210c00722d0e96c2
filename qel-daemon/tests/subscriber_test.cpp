// A local client's subscription: the bounded frame queue on its own, and its writer over real
// Unix socket pairs, with clients that read, read nothing, hung up, or were never a socket.

#include "qel/daemon/subscriber.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qel/daemon/codec.hpp"
#include "qel/daemon/msg.hpp"
#include "qel/platform/fs.hpp"
#include "qel/platform/pipe.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/notices.hpp"
#include "test_writers.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::frame {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using Offer = FrameQueue::Offer;

Frame frame_of(std::size_t size, std::uint8_t fill = 0) {
  return Frame(size, fill);
}

Frame client_frame(std::uint64_t stream_id) {
  auto frame = codec::encode_frame(msg::envelope_for_eof(stream_id, 0));
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(Frame{});
}

TEST(FrameQueue, QueuesFramesWhileTheirBytesFitAndAlwaysOneIntoAnEmptyQueue) {
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::vector<std::size_t> offered;
    std::vector<Offer> outcomes;
    std::size_t bytes_after;
  };
  const Case cases[] = {
      {"third does not fit", 10, {4, 4, 4}, {Offer::Queued, Offer::Queued, Offer::Full}, 8},
      {"exactly full", 10, {4, 6, 1}, {Offer::Queued, Offer::Queued, Offer::Full}, 10},
      {"a refusal lets a smaller one in",
       10,
       {4, 7, 6},
       {Offer::Queued, Offer::Full, Offer::Queued},
       10},
      {"oversize alone", 10, {11, 1}, {Offer::Queued, Offer::Full}, 11},
      {"no room at all", 0, {5, 1}, {Offer::Queued, Offer::Full}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue queue(c.max_bytes);
    for (std::size_t i = 0; i < c.offered.size(); ++i) {
      EXPECT_EQ(queue.offer(frame_of(c.offered[i])), c.outcomes[i]) << "offer " << i;
    }
    EXPECT_EQ(queue.bytes(), c.bytes_after);
  }
}

TEST(FrameQueue, HandsFramesOutOldestFirst) {
  FrameQueue queue(100);
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(queue.offer(frame_of(5, i)), Offer::Queued);
  }
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto frame = queue.try_take();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, frame_of(5, i));
  }
  EXPECT_FALSE(queue.try_take().has_value());
  EXPECT_EQ(queue.bytes(), 0u);
}

// The queue counts as full from its first refusal, however many follow, until the writer has
// drained it to half its bytes; room for a single frame does not end it.
TEST(FrameQueue, CountsAsFullFromTheFirstRefusalUntilDrainedToHalf) {
  const Clock::time_point t0{};
  FrameQueue queue(100);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(queue.offer(frame_of(30), t0), Offer::Queued);
  }
  EXPECT_FALSE(queue.full_for(0s, t0)) << "nothing was refused yet";
  ASSERT_EQ(queue.offer(frame_of(30), t0), Offer::Full);
  ASSERT_EQ(queue.offer(frame_of(30), t0 + 1s), Offer::Full);
  EXPECT_FALSE(queue.full_for(2s, t0 + 1999ms));
  EXPECT_TRUE(queue.full_for(2s, t0 + 2s)) << "measured from the first refusal";

  ASSERT_TRUE(queue.try_take().has_value());  // 60 bytes left: above half
  EXPECT_TRUE(queue.full_for(2s, t0 + 2s));
  ASSERT_EQ(queue.offer(frame_of(30), t0 + 3s), Offer::Queued);
  EXPECT_TRUE(queue.full_for(2s, t0 + 3s)) << "one frame of room ends nothing";

  ASSERT_TRUE(queue.try_take().has_value());
  ASSERT_TRUE(queue.try_take().has_value());  // 30 bytes left: at most half
  EXPECT_FALSE(queue.full_for(0s, t0 + 10s));
  ASSERT_EQ(queue.offer(frame_of(30), t0 + 10s), Offer::Queued);
  ASSERT_EQ(queue.offer(frame_of(30), t0 + 10s), Offer::Queued);
  ASSERT_EQ(queue.offer(frame_of(30), t0 + 11s), Offer::Full);
  EXPECT_FALSE(queue.full_for(2s, t0 + 12s)) << "a new refusal starts a new count";
  EXPECT_TRUE(queue.full_for(2s, t0 + 13s));
}

TEST(FrameQueue, AClosedQueueHandsOutWhatWaitsAndADroppedOneFreesIt) {
  FrameQueue queue(100);
  ASSERT_EQ(queue.offer(frame_of(7, 1)), Offer::Queued);
  ASSERT_EQ(queue.offer(frame_of(9, 2)), Offer::Queued);
  EXPECT_TRUE(queue.open());
  queue.close();
  EXPECT_FALSE(queue.open());
  EXPECT_EQ(queue.offer(frame_of(1)), Offer::Closed);
  const auto first = queue.try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, frame_of(7, 1));
  EXPECT_FALSE(queue.dropped());

  EXPECT_EQ(queue.drop(), (FrameQueue::Discarded{1, 9}));
  EXPECT_TRUE(queue.dropped());
  EXPECT_FALSE(queue.try_take().has_value());
  EXPECT_EQ(queue.offer(frame_of(1)), Offer::Closed);
  EXPECT_EQ(queue.frames(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.drop(), (FrameQueue::Discarded{0, 0})) << "a second drop finds nothing";
}

// What a waiting writer received, shared with the test thread.
struct Received {
  std::mutex mu;
  std::vector<Frame> frames;
  std::size_t count() {
    const std::lock_guard lock(mu);
    return frames.size();
  }
};

TEST(FrameQueue, NextWaitsForEachFrameAndEndsOnceClosedAndEmpty) {
  runtime::Runtime rt(runtime::RuntimeConfig{2, "qel-test-queue", 5s});
  auto queue = std::make_shared<FrameQueue>(100);
  auto received = std::make_shared<Received>();
  auto writer = rt.spawn(
      [](std::shared_ptr<FrameQueue> q, std::shared_ptr<Received> out) -> asio::awaitable<void> {
        while (auto frame = co_await q->next()) {
          const std::lock_guard lock(out->mu);
          out->frames.push_back(std::move(*frame));
        }
      }(queue, received));

  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(queue->offer(frame_of(4, i)), Offer::Queued);
    ASSERT_TRUE(eventually([&] { return received->count() == i + 1u; }));
  }
  EXPECT_FALSE(writer.is_finished()) << "an open queue keeps its writer waiting";
  ASSERT_EQ(queue->offer(frame_of(4, 3)), Offer::Queued);
  queue->close();
  ASSERT_TRUE(writer.join_blocking().has_value());
  ASSERT_EQ(received->count(), 4u);
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(received->frames[i], frame_of(4, i));
  }
}

// ---- the writer over a real socket pair ------------------------------------------------------

using qel::testing::Notices;

// One socket pair: the subscriber writes into `write_fd`, the test reads `read_fd` (or not).
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    write_fd = fds[0];
    read_fd = fds[1];
  }
  ~SocketPair() {
    for (const int fd : {write_fd, read_fd}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  platform::PipeWriter writer() { return platform::PipeWriter::adopt(std::exchange(write_fd, -1)); }

  // Reads what has arrived without waiting; true once the writing end is closed and all read.
  bool read_to_end(std::vector<std::uint8_t>& into) const {
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::recv(read_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        into.insert(into.end(), buf, buf + n);
        continue;
      }
      return n == 0;
    }
  }

  int write_fd = -1;
  int read_fd = -1;
};

class SubscriberWriterTest : public ::testing::Test {
 protected:
  SubscriberSettings settings(runtime::Duration stall_limit, std::size_t queue_bytes) {
    SubscriberSettings s;
    s.stall_limit = stall_limit;
    s.queue_bytes = queue_bytes;
    s.notice = notices_.hook();
    return s;
  }

  runtime::Runtime rt_{runtime::RuntimeConfig{2, "qel-test-subw", 5s}};
  Notices notices_;
};

TEST_F(SubscriberWriterTest, ReadingClientGetsEveryFrameWholeAndInOrderThenTheEnd) {
  SocketPair pair;
  auto subscriber =
      start_subscriber(rt_.handle(), pair.writer(), settings(DEFAULT_STALL_LIMIT, 64 << 20));
  // Far more than a socket buffer holds, in frames of every size the host sends.
  std::vector<msg::Envelope> sent;
  for (std::uint64_t i = 0; i < 64; ++i) {
    const std::vector<std::uint8_t> bytes(i % 2 == 0 ? 65536 : i, static_cast<std::uint8_t>(i));
    sent.push_back(msg::envelope_for_data(1, i, bytes));
    sent.push_back(msg::envelope_for_presence({i, "connected", i, std::string(64, 'a')}));
  }
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t buf[16384];
    for (ssize_t n; (n = ::read(pair.read_fd, buf, sizeof buf)) > 0;) {
      received.insert(received.end(), buf, buf + n);
    }
  });
  for (const auto& e : sent) {
    EXPECT_TRUE(subscriber->send(e));
  }
  subscriber.reset();  // the writer sends what is queued, then closes the socket
  reader.join();

  const auto frames = qel::testing::parse_frames(received);
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i], sent[i].to_json()) << "frame " << i;
  }
  EXPECT_TRUE(eventually([&] { return rt_.live_task_count() == 0; }));
  EXPECT_TRUE(notices_.lines().empty());
}

// The client never reads: the socket fills, every later frame waits in the queue until it is
// full, and no send ever waits for the client. Once the socket has taken nothing for the stall
// limit the client is let go, and only then.
TEST_F(SubscriberWriterTest, ClientThatReadsNothingIsDroppedOnceTheStallLimitHasPassed) {
  constexpr auto kLimit = 300ms;
  SocketPair pair;
  const auto began = Clock::now();
  auto subscriber = start_subscriber(rt_.handle(), pair.writer(), settings(kLimit, 256 << 10));
  const auto& queue = subscriber->queue();
  const msg::Envelope piece = msg::envelope_for_data(1, 0, std::vector<std::uint8_t>(4096, 7));
  // The queue fills whatever the writer has taken meanwhile; each send returns at once.
  ASSERT_TRUE(eventually([&] {
    (void)subscriber->send(piece);
    return queue->full_for(0s) || queue->dropped();
  }));

  ASSERT_TRUE(eventually([&] { return !notices_.lines().empty(); }, 30s));
  const auto dropped_after = Clock::now() - began;
  const auto lines = notices_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Which limit is met first depends on when the writer last ran.
  EXPECT_TRUE(lines[0].starts_with("SUBSCRIBER_DROPPED: accepted nothing for 300 ms; ") ||
              lines[0].starts_with("SUBSCRIBER_DROPPED: queue full for 300 ms; "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" frames unsent\n")) << lines[0];
  EXPECT_GE(dropped_after, kLimit);

  // Its queue is freed and refuses everything; its socket is closed.
  EXPECT_TRUE(queue->dropped());
  EXPECT_EQ(queue->bytes(), 0u);
  EXPECT_FALSE(subscriber->send(piece));
  std::vector<std::uint8_t> unread;
  EXPECT_TRUE(eventually([&] { return pair.read_to_end(unread); }));
  EXPECT_TRUE(eventually([&] { return rt_.live_task_count() == 0; }));
  EXPECT_EQ(notices_.lines().size(), 1u);
}

TEST_F(SubscriberWriterTest, ClientWithoutAUsableSocketIsDroppedAtItsFirstFrame) {
  struct Case {
    const char* name;
    bool socket;  // false: no socket at all
    std::string notice;
    std::size_t frames;  // sent before the writer gets to them
  };
  const Case cases[] = {
      {"hung up", true,
       "SUBSCRIBER_DROPPED: write failed: " + platform::IoError::from_errno(EPIPE).display() +
           "; 1 frame unsent\n",
       1},
      {"no socket", false,
       "SUBSCRIBER_DROPPED: unusable socket: " + platform::IoError::from_errno(EBADF).display() +
           "; 0 frames unsent\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notices notices;
    SubscriberSettings s = settings(DEFAULT_STALL_LIMIT, DEFAULT_QUEUE_BYTES);
    s.notice = notices.hook();
    SocketPair pair;
    ::close(std::exchange(pair.read_fd, -1));
    platform::PipeWriter client = c.socket ? pair.writer() : platform::PipeWriter::adopt(-1);
    // Queued before the writer runs, so that what it finds is known.
    auto queue = std::make_shared<FrameQueue>(s.queue_bytes);
    for (std::size_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(queue->offer(client_frame(i)), FrameQueue::Offer::Queued);
    }
    auto writer = rt_.spawn(serve_subscriber(queue, std::move(client), s));
    ASSERT_TRUE(writer.join_blocking().has_value());
    EXPECT_EQ(notices.lines(), std::vector<std::string>{c.notice});
    EXPECT_TRUE(queue->dropped());
  }
}

}  // namespace
}  // namespace qel::frame
