/*
 * Tests codec::write_frame, which sends each envelope as a 4-byte big-endian length followed by
 * its compact JSON body, and then flushes the writer. One test goes through a real Unix socket
 * pair. The rest use a MemoryWriter, whose fault hook decides for each write call, counted from 0,
 * whether to fail or how many bytes to accept. The tests then check the bytes, write calls and
 * flushes. Together they show the order of steps: check the size, write the prefix, write the
 * body, flush, and stop at the first error.
 */
#include "qel/daemon/codec.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "test_writers.hpp"

namespace {

using qel::platform::IoError;
using qel::testing::MemoryWriter;

// An envelope whose compact JSON body is exactly `body_len` bytes.
qel::msg::Envelope envelope_of_size(std::size_t body_len) {
  // The pad starts empty, so the measured overhead is the whole body except the pad's content.
  // Each 'x' then adds exactly one byte, because it needs no escaping.
  auto env = qel::msg::Envelope::make("net-stream-data", {{"pad", ""}});
  // body_len must be at least this overhead, or the subtraction below wraps around.
  const std::size_t overhead = env.to_json().dump().size();
  env.payload["pad"] = std::string(body_len - overhead, 'x');
  return env;
}

// Reads until end of stream. A read error ends the loop the same way, so the caller gets only the
// bytes read before it.
std::vector<std::uint8_t> read_all(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

TEST(Codec, FrameThroughUnixSocketIsLengthPrefixedCompactJson) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    // The writer adopts fds[0]. Destroying it at the end of this block closes that end.
    auto writer = qel::platform::PipeWriter::adopt(fds[0]);
    ASSERT_TRUE(qel::codec::write_frame(writer, qel::msg::envelope_for_eof(3, 2)));
    ASSERT_TRUE(qel::codec::write_frame(writer, qel::msg::envelope_for_eof(4, 0)));
  }  // closes the writing end so read_all sees the end
  const auto bytes = read_all(fds[1]);
  ::close(fds[1]);

  const std::string body =
      R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":2}})";
  // Two frames follow each other. The first is checked byte for byte and the second only after
  // parsing.
  ASSERT_GE(bytes.size(), 4 + body.size());
  // 0x55 is 85, the length of `body`, written high byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x55}));
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 4 + 85), body);
  const auto frames = qel::testing::parse_frames(bytes);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["payload"]["stream_id"], 4);
}

TEST(Codec, BodyOfExactlyMaxFrameLenIsWrittenOneMoreIsRefused) {
  {
    MemoryWriter w;
    // A body of exactly MAX_FRAME_LEN is accepted. Its prefix 0x01000000 is 16777216, one less
    // than the 16777217 refused below.
    ASSERT_TRUE(qel::codec::write_frame(w, envelope_of_size(qel::codec::MAX_FRAME_LEN)));
    ASSERT_EQ(w.bytes.size(), 4 + qel::codec::MAX_FRAME_LEN);
    EXPECT_EQ(std::vector<std::uint8_t>(w.bytes.begin(), w.bytes.begin() + 4),
              (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(w.flushes, 1);
  }
  {
    MemoryWriter w;
    // The size is checked before anything is written, so a refused frame leaves the writer
    // untouched: no write calls and no flush.
    const auto r = qel::codec::write_frame(w, envelope_of_size(qel::codec::MAX_FRAME_LEN + 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "frame too large: 16777217 bytes");
    EXPECT_EQ(r.error().kind, qel::platform::IoError::Kind::InvalidData);
    EXPECT_EQ(w.write_calls, 0);
    EXPECT_EQ(w.flushes, 0);
  }
}

TEST(Codec, InterruptedAndShortWritesStillDeliverTheWholeFrame) {
  MemoryWriter w;
  // Every other call is interrupted; the rest accept 3 bytes at a time.
  w.fault = [](int call) {
    MemoryWriter::Fault f;
    if (call % 2 == 0) {
      f.error = IoError::from_errno(EINTR);
    } else {
      f.max_bytes = 3;
    }
    return f;
  };
  // The 64-character key makes the body long enough to need many 3-byte writes.
  const auto env = qel::msg::envelope_for_presence({1, "connected", 2, std::string(64, 'b')});
  ASSERT_TRUE(qel::codec::write_frame(w, env));
  const auto frames = qel::testing::parse_frames(w.bytes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], env.to_json());
}

TEST(Codec, FirstWriteFailureIsReturnedAtOnce) {
  // A write that accepts zero bytes is reported as an error rather than retried forever.
  MemoryWriter::Fault accepts_nothing;
  accepts_nothing.max_bytes = 0;
  MemoryWriter::Fault broken_pipe;
  broken_pipe.error = IoError::from_errno(EPIPE);
  struct Case {
    const char* name;
    const MemoryWriter::Fault* body_fault;
    std::string display;
  };
  const Case cases[] = {
      {"accepts nothing", &accepts_nothing, "failed to write whole buffer"},
      {"broken pipe", &broken_pipe, IoError::from_errno(EPIPE).display()},
  };
  for (const auto& c : cases) {
    MemoryWriter w;
    // Call 0, the length prefix, succeeds in full. Call 1, the body, gets the case's fault.
    w.fault = [&](int call) { return call == 0 ? MemoryWriter::Fault{} : *c.body_fault; };
    const auto r = qel::codec::write_frame(w, qel::msg::envelope_for_eof(1, 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_EQ(w.bytes.size(), 4u) << c.name;  // the length prefix stays written
    // One call for the prefix and one failed call for the body, with no retry after either fault.
    EXPECT_EQ(w.write_calls, 2) << c.name;
    EXPECT_EQ(w.flushes, 0) << c.name;
  }
}

TEST(Codec, FlushFailureIsTheResult) {
  MemoryWriter w;
  // Every write succeeds and only the flush fails.
  w.flush_error = IoError::from_errno(EIO);
  const auto r = qel::codec::write_frame(w, qel::msg::envelope_for_eof(1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EIO);
  // The whole frame was written before the flush error was returned.
  EXPECT_EQ(qel::testing::parse_frames(w.bytes).size(), 1u);
}

}  // namespace
