/*
 * Tests the frame layer's two logs. EventRing holds presence events and StreamBuffer holds one
 * stream's pieces; each numbers its entries, trims to its capacity and offers every new entry to
 * its subscriber as an encoded frame. Most tests give the subscriber a FrameQueue with no writer,
 * so they can take the frames straight out of it. One test attaches a real socket through
 * start_subscriber. The trace tests run their cases in a child process, because the trace switch
 * is read once, at first use. They also check the process-wide trace counters.
 */
#include "qel/daemon/frame.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/platform/pipe.hpp"
#include "qel/runtime/runtime.hpp"
#include "test_writers.hpp"
#include "trace_child.hpp"

namespace {

using namespace std::chrono_literals;
using qel::frame::EventRing;
using qel::frame::FrameQueue;
using qel::frame::StreamBuffer;
using qel::frame::Subscriber;

// A subscriber with no writer: what the logs hand it stays in its queue for the test to read.
struct Attached {
  // Shared between the test, which takes frames out, and the subscriber, which puts them in.
  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<Subscriber> subscriber;
};

Attached queue_subscriber(std::size_t max_bytes = qel::frame::DEFAULT_QUEUE_BYTES) {
  auto queue = std::make_shared<FrameQueue>(max_bytes);
  return {queue, std::make_shared<Subscriber>(queue)};
}

// Takes every queued frame out and parses them.
std::vector<nlohmann::ordered_json> take_frames(FrameQueue& queue) {
  std::vector<std::uint8_t> bytes;
  // Takes frames until the queue is empty. Concatenating them is enough for parse_frames, since
  // each frame carries its own length prefix.
  while (auto frame = queue.try_take()) {
    bytes.insert(bytes.end(), frame->begin(), frame->end());
  }
  return qel::testing::parse_frames(bytes);
}

std::vector<std::uint8_t> piece(std::uint8_t b) {
  return {b};
}

TEST(EventRing, TrimsOldestBeyondCapacityAndKeepsNumbering) {
  // The asserts below show a capacity of 4096, so the 4097th push trims seq 0.
  EventRing ring(qel::frame::EVENT_RING_CAPACITY);
  for (int i = 0; i < 4097; ++i) {
    ring.push("connected", static_cast<std::uint64_t>(i + 1), "k");
  }
  ASSERT_EQ(ring.entries.size(), 4096u);
  EXPECT_EQ(ring.entries.front().seq, 1u);
  EXPECT_EQ(ring.entries.back().seq, 4096u);
  // The newest entry was pushed with conn_id i + 1 = 4097 and got seq 4096, because numbering
  // starts at 0.
  EXPECT_EQ(ring.entries.back().conn_id, 4097u);
  ring.push("disconnected", 9, "k");
  EXPECT_EQ(ring.entries.back().seq, 4097u);
  EXPECT_EQ(ring.entries.back().kind, "disconnected");
  // ring.seq is the next number to give out: 4098 pushes were made, so 4098.
  EXPECT_EQ(ring.seq, 4098u);
}

TEST(EventRing, SubscriberGetsEveryEventEvenOnesTrimmedLater) {
  // With capacity 2, three pushes keep only seq 1 and 2. The subscriber still received all three
  // frames, because each is offered when pushed.
  EventRing ring(2);
  auto [queue, sub] = queue_subscriber();
  ring.subscriber = sub;
  const std::string key(64, 'c');
  for (std::uint64_t i = 0; i < 3; ++i) {
    ring.push("connected", 10 + i, key);
  }
  ASSERT_EQ(ring.entries.size(), 2u);
  const auto frames = take_frames(*queue);
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i], qel::msg::envelope_for_presence({i, "connected", 10 + i, key}).to_json());
  }
}

TEST(EventRing, FrameAFullQueueRefusesIsSkippedAndTheNextIsOfferedAgain) {
  EventRing ring(8);
  // Room for one frame only: the second push finds the queue full.
  auto [queue, sub] = queue_subscriber(0);
  ring.subscriber = sub;
  // This frame fills the empty queue.
  ring.push("connected", 1, "a");
  // The queue is full, so this frame is skipped, but its entry stays in the ring.
  ring.push("connected", 2, "b");
  ASSERT_EQ(take_frames(*queue).size(), 1u);
  // The queue was emptied, so this frame, seq 2, is accepted. Seq 1 is missing from what the
  // client received.
  ring.push("disconnected", 1, "a");
  EXPECT_EQ(ring.entries.size(), 3u);
  // A refused frame does not detach the subscriber.
  EXPECT_EQ(ring.subscriber, sub);
  const auto frames = take_frames(*queue);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["seq"], 2) << "the client sees the gap in seq";
}

TEST(EventRing, DroppedSubscriberGetsNothingAndTheLogsGoOn) {
  EventRing ring(8);
  auto [queue, sub] = queue_subscriber();
  (void)queue->drop();
  ring.subscriber = sub;
  ring.push("connected", 1, "a");
  ring.push("disconnected", 1, "a");
  EXPECT_EQ(ring.entries.size(), 2u);

  // Stream 5 with capacity 8. Its append and close still update the buffer after the queue is
  // dropped.
  StreamBuffer buffer(5, 8);
  buffer.subscriber = sub;
  buffer.append(piece(1));
  buffer.close();
  EXPECT_EQ(buffer.entries.size(), 1u);
  EXPECT_TRUE(buffer.closed);
  EXPECT_EQ(queue->frames(), 0u);
  EXPECT_FALSE(queue->try_take().has_value());
}

TEST(StreamBuffer, LimitZeroTrimsToCapacityOtherwiseKeepsEverything) {
  struct Case {
    std::size_t limit;
    std::size_t kept;
    std::uint64_t first;
  };
  // Limit 0 trims to STREAM_CAPACITY, so seq 0 goes and 4096 entries stay. Limits 1 and 100000
  // keep all 4097.
  const Case cases[] = {{0, 4096, 1}, {1, 4097, 0}, {100000, 4097, 0}};
  for (const auto& c : cases) {
    StreamBuffer buffer(1, qel::frame::STREAM_CAPACITY);
    buffer.limit = c.limit;
    for (int i = 0; i < 4097; ++i) {
      buffer.append(piece(static_cast<std::uint8_t>(i)));
    }
    ASSERT_EQ(buffer.entries.size(), c.kept) << "limit " << c.limit;
    EXPECT_EQ(buffer.entries.front().first, c.first);
    EXPECT_EQ(buffer.entries.back().first, 4096u);
    // The byte value wraps modulo 256 on both sides, so this compares equal pieces.
    EXPECT_EQ(buffer.entries.back().second, piece(static_cast<std::uint8_t>(4096)));
    // seq counts every append, kept or trimmed.
    EXPECT_EQ(buffer.seq, 4097u);
  }
}

// What append reports is what the host's byte count gives back to its budget: every byte that
// left the buffer, and nothing that stayed.
TEST(StreamBuffer, AppendReportsTheBytesOfThePiecesItTrimmed) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t limit;                // set for the measured append only
    std::vector<std::size_t> before;  // sizes of the pieces already held
    std::size_t piece;
    std::size_t trimmed;
    std::vector<std::size_t> after;
  };
  // Worked case: capacity 2, pieces of 2, 5 and 7 bytes held, and a 1-byte piece appended. The two
  // newest, 7 and 1, stay, and 2 + 5 = 7 bytes are reported trimmed.
  const Case cases[] = {
      {"capacity 0 keeps not even the new piece", 0, 0, {}, 3, 3, {}},
      {"below capacity nothing goes", 4, 0, {2}, 3, 0, {2, 3}},
      {"at capacity the oldest goes", 2, 0, {2, 5}, 3, 2, {5, 3}},
      {"over capacity every piece beyond it goes", 2, 0, {2, 5, 7}, 1, 7, {7, 1}},
      {"an empty oldest piece goes for nothing", 1, 0, {0}, 4, 0, {4}},
      {"a limit keeps everything", 2, 1, {2, 5}, 3, 0, {2, 5, 3}},
      {"a limit keeps the new piece at capacity 0", 0, 1, {}, 3, 0, {3}},
  };
  for (const auto& c : cases) {
    StreamBuffer buffer(1, c.capacity);
    // A limit above the count of pieces lets the earlier appends trim nothing, so each reports 0.
    buffer.limit = c.before.size() + 1;  // the earlier pieces all stay
    for (const std::size_t size : c.before) {
      ASSERT_EQ(buffer.append(std::vector<std::uint8_t>(size, 0x5a)), 0u) << c.name;
    }
    buffer.limit = c.limit;
    EXPECT_EQ(buffer.append(std::vector<std::uint8_t>(c.piece, 0xa5)), c.trimmed) << c.name;
    std::vector<std::size_t> after;
    for (const auto& [seq, bytes] : buffer.entries) {
      after.push_back(bytes.size());
    }
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST(StreamBuffer, CloseReportsHowManyPiecesWereDeliveredWhateverWasTrimmed) {
  struct Case {
    int pieces;
    std::uint64_t next_seq;
  };
  // Capacity 2 with 5 pieces holds only two, yet end of stream reports next_seq 5. With no pieces
  // it reports 0.
  const Case cases[] = {{0, 0}, {5, 5}};
  for (const auto& c : cases) {
    StreamBuffer buffer(3, 2);
    auto [queue, sub] = queue_subscriber();
    buffer.subscriber = sub;
    for (int i = 0; i < c.pieces; ++i) {
      buffer.append(piece(static_cast<std::uint8_t>(i)));
    }
    buffer.close();
    EXPECT_TRUE(buffer.closed);
    const auto frames = take_frames(*queue);
    // One data frame per piece, each offered when appended, and then the end-of-stream frame.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.pieces) + 1);
    EXPECT_EQ(frames.back(), qel::msg::envelope_for_eof(3, c.next_seq).to_json());
  }
}

TEST(StreamBuffer, PiecesReachARealSubscriberSocketUnchanged) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  qel::runtime::Runtime rt(qel::runtime::RuntimeConfig{1, "qel-test-frame", 5s});
  StreamBuffer buffer(7, 4096);
  buffer.subscriber =
      qel::frame::start_subscriber(rt.handle(), qel::platform::PipeWriter::adopt(fds[0]));
  // Bytes that are not UTF-8, an empty piece, and a 64 KiB piece.
  const std::vector<std::vector<std::uint8_t>> pieces = {
      {0xff, 0xfe, 0x00, 0xc3, 0x28}, {}, std::vector<std::uint8_t>(65536, 0x80)};
  // The socket buffer may be smaller than a 64 KiB piece: drain it from another thread.
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      received.insert(received.end(), buf, buf + n);
    }
  });
  for (const auto& p : pieces) {
    buffer.append(p);
  }
  buffer.close();
  buffer.subscriber.reset();  // its writer sends what is queued, then closes the writing end
  reader.join();
  ::close(fds[1]);

  const auto frames = qel::testing::parse_frames(received);
  // Each piece arrives as its own data frame with seq 0, 1 and 2, followed by end of stream with
  // next_seq 3.
  ASSERT_EQ(frames.size(), pieces.size() + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(frames[i], qel::msg::envelope_for_data(7, i, pieces[i]).to_json());
  }
  EXPECT_EQ(frames.back(), qel::msg::envelope_for_eof(7, 3).to_json());
}

// The trace cases run as disabled tests in a child process (trace_child.hpp); a child that fails
// fails its parent.
std::string run_child(const std::string& test_name, const std::vector<std::string>& extra_env) {
  // Runs FrameTraceChild.DISABLED_<test_name> in a child process whose environment also has
  // extra_env. The child's stderr holds the trace lines.
  const qel::testing::ChildRun run =
      qel::testing::run_trace_child("FrameTraceChild", test_name, extra_env);
  EXPECT_TRUE(run.passed) << "child " << test_name << ":\n" << run.stderr_text;
  return run.stderr_text;
}

// Keeps only the trace lines, dropping gtest's own output.
std::vector<std::string> trace_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("WEDGE_TRACE")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The DISABLED_ prefix keeps the parent run from executing this case. Only the child runs it, with
// the switch set from its environment.
TEST(FrameTraceChild, DISABLED_Lines) {
  // With no subscriber, each append is traced as a drop, with its seq.
  StreamBuffer lonely(4, 16);
  lonely.append(piece(1));
  lonely.append(piece(2));

  StreamBuffer live(9, 16);
  auto [queue, sub] = queue_subscriber();
  live.subscriber = sub;
  // The expected lines show live sends sampled at counts 1, 256 and 512.
  for (int i = 0; i < 600; ++i) {
    live.append(piece(0));
  }
  (void)queue->drop();  // as when the client is let go: the next piece is not queued
  // The queue is dropped, so this 601st send fails. Its line appears with write_ok=false, although
  // 601 is not a sampled count.
  live.append(piece(0));
  live.close();
  // The counter includes the failed send.
  EXPECT_EQ(qel::frame::trace_counters().live_sends.load(), 601u);
}

TEST(FrameTraceChild, DISABLED_LateSwitch) {
  StreamBuffer lonely(4, 16);
  lonely.append(piece(1));
  ::setenv("QEL_WEDGE_TRACE", "1", 1);
  lonely.append(piece(2));
  EXPECT_FALSE(qel::frame::stream_trace_enabled());
}

TEST(FrameTrace, SwitchOnWritesDropLinesAndSampledLiveSends) {
  // The empty value counts: presence alone turns the switch on.
  const auto lines = trace_lines(run_child("Lines", {"QEL_WEDGE_TRACE="}));
  const std::vector<std::string> expected = {
      "WEDGE_TRACE c3-DROP: stream=4 append seq=0 but NO subscriber yet",
      "WEDGE_TRACE c3-DROP: stream=4 append seq=1 but NO subscriber yet",
      "WEDGE_TRACE c3: stream=9 live-send seq=0 count=1 write_ok=true",
      "WEDGE_TRACE c3: stream=9 live-send seq=255 count=256 write_ok=true",
      "WEDGE_TRACE c3: stream=9 live-send seq=511 count=512 write_ok=true",
      "WEDGE_TRACE c3: stream=9 live-send seq=600 count=601 write_ok=false",
  };
  EXPECT_EQ(lines, expected);
}

TEST(FrameTrace, SwitchIsReadOnceAtFirstUse) {
  // The child starts without the variable and sets it only after first use, so no trace line
  // appears.
  EXPECT_TRUE(trace_lines(run_child("LateSwitch", {})).empty());
}

TEST(FrameTrace, AppendWaitStatisticsAddAndKeepTheLongest) {
  // The counters are the process's own: other tests of this process may have added to them.
  const auto& c = qel::frame::trace_counters();
  // Baselines, because other tests in this process may already have added to the counters.
  const std::uint64_t appends = c.appends.load();
  const std::uint64_t total = c.total_wait_us.load();
  // 40 more than the current longest, so this wait surely becomes the new longest.
  const std::uint64_t longest = c.longest_wait_us.load() + 40;
  qel::frame::note_append_wait(5);
  qel::frame::note_append_wait(longest);
  qel::frame::note_append_wait(7);
  EXPECT_EQ(c.appends.load() - appends, 3u);
  // 5 + longest + 7.
  EXPECT_EQ(c.total_wait_us.load() - total, 12u + longest);
  EXPECT_EQ(c.longest_wait_us.load(), longest);
}

}  // namespace
