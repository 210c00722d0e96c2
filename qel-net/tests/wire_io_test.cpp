/*
 * Tests moving frames over an in-memory stream pair on a two-worker runtime. Frames written with
 * write_frame arrive in order through read_frame. End of stream, a cut body and a stopped peer
 * become Io errors whose text starts with the failing step. Frame lengths outside 1 to 65536 are
 * refused before a body is read, and the writer refuses them before writing any byte. Every read
 * goes through read_bounded, so a stuck read fails the test instead of hanging the suite.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "qel/testing/bytes.hpp"

#include "qel/net/pairing/wire_io.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/transport/memory.hpp"

namespace qel::wire {
namespace {

using namespace std::chrono_literals;
using qel::testing::concat;
using qel::testing::u32;

// The result failed with an I/O error at the step its text names first.
template <class T>
::testing::AssertionResult is_io_error(const Result<T>& r, std::string_view step) {
  // A success fails this check with "succeeded"; any other kind, or a text without the step
  // prefix, fails with the error's debug text.
  if (r) {
    return ::testing::AssertionFailure() << "succeeded";
  }
  if (r.error().kind != WireError::Kind::Io || !r.error().text.starts_with(step)) {
    return ::testing::AssertionFailure() << r.error().debug();
  }
  return ::testing::AssertionSuccess();
}

// A guard against a read that would wait for bytes that never come: the passing case
// returns at once, a regression fails instead of hanging the suite.
asio::awaitable<Result<PairingFrame>> read_bounded(transport::RecvStream& recv) {
  // An empty result here means the timeout fired. Its text starts with "test guard", so no
  // step-prefix check can mistake it for a real I/O error.
  auto r = co_await runtime::with_timeout(5s, read_frame(recv));
  if (!r) {
    co_return std::unexpected(WireError::io("test guard: read_frame did not return"));
  }
  co_return std::move(*r);
}

class WireIo : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeConfig{.workers = 2}};
};

// finish() comes before the reads, so after the four frames the reader meets the end of the stream
// at the length prefix.
TEST_F(WireIo, FramesCrossAStreamInOrderAndTheEndIsAnIoError) {
  auto [send, recv] = transport::memory_pipe();
  const std::vector<PairingFrame> frames = {Hello{"tandrove", 5, Intro{"l", "m"}}, Announce{1},
                                            Done{true}, Abort{4, 0}};
  rt.block_on([&]() -> asio::awaitable<void> {
    for (const auto& f : frames) {
      auto w = co_await write_frame(send, encode_frame(f));
      EXPECT_TRUE(w) << w.error().debug();
    }
    EXPECT_TRUE(send.finish());
    for (const auto& f : frames) {
      auto r = co_await read_bounded(recv);
      EXPECT_TRUE(r) << r.error().debug();
      if (r) {
        EXPECT_EQ(*r, f);
      }
    }
    auto end = co_await read_bounded(recv);
    EXPECT_TRUE(is_io_error(end, "read len: "));
  }());
}

TEST_F(WireIo, FrameLengthIsCheckedBeforeTheBodyIsRead) {
  struct Case {
    const char* what;
    Bytes bytes;        // what the peer writes; the stream stays open afterwards
    std::string error;  // empty: a frame decodes
  };
  // A full frame: the length 65536, tag 3, then a message length of 65531, so 1 + 4 + 65531 =
  // 65536; resize pads the message with 0x41.
  Bytes max_frame = u32(65536);
  max_frame.push_back(3);  // Spake1 whose message fills the frame exactly
  const Bytes msg_len = u32(65536 - 5);
  max_frame.insert(max_frame.end(), msg_len.begin(), msg_len.end());
  max_frame.resize(4 + 65536, 0x41);

  // The same frame size, but the field claims 65536 bytes where only 65531 remain. The reader
  // accepts the length, and the decoder then reports truncation.
  Bytes field_too_big = u32(65536);
  field_too_big.push_back(3);
  const Bytes field_len = u32(65536);
  field_too_big.insert(field_too_big.end(), field_len.begin(), field_len.end());
  field_too_big.resize(4 + 65536, 0);

  const Case cases[] = {
      {"length 0", u32(0), "frame length 0 out of range"},
      {"length 65537", u32(65537), "frame length 65537 out of range"},
      {"length 4294967295", u32(0xffffffff), "frame length 4294967295 out of range"},
      {"length 65536", max_frame, ""},
      {"a field of 65536 inside a full frame", field_too_big, "frame truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The argument is well above the 65540 bytes the largest case writes.
    auto [send, recv] = transport::memory_pipe(1 << 20);
    rt.block_on([&]() -> asio::awaitable<void> {
      // The stream stays open, so a reader that waited for more bytes would hang without
      // read_bounded.
      EXPECT_TRUE(co_await send.write_all(c.bytes));
      auto r = co_await read_bounded(recv);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().debug();
        if (r) {
          const auto* spake1 = r->get_if<Spake1>();
          EXPECT_NE(spake1, nullptr);
          EXPECT_EQ(spake1 ? spake1->msg.size() : 0, 65536u - 5);
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error(), WireError::protocol(c.error));
        }
      }
    }());
  }
}

// A frame the reader would refuse never leaves: the writer fails instead of the peer, and not a
// byte of it is on the stream.
TEST_F(WireIo, FramesOutsideTheLengthRangeAreNeverWritten) {
  // 700 members with 64-byte pubkeys make a Seed above 65536 bytes, as the assert below checks.
  std::vector<roster::RosterEntry> members(
      700, roster::RosterEntry{std::string(64, 'a'), "s", "l", "m", std::nullopt, "1", 0});
  const Bytes oversized_seed = encode_seed(SeedBytes{}, 1, members, {});
  ASSERT_GT(oversized_seed.size(), 65536u);
  struct Case {
    const char* what;
    Bytes body;
    std::string error;  // empty: written and read back
  };
  // A 65531-byte message plus the tag byte and its u32 length makes exactly 65536.
  Bytes max_spake1 = encode_spake1(Bytes(65536 - 5, 0x41));
  ASSERT_EQ(max_spake1.size(), 65536u);
  const Case cases[] = {
      {"empty body", {}, "frame length 0 out of range, not written"},
      {"65537 bytes", Bytes(65537, 2), "frame length 65537 out of range, not written"},
      {"a Seed whose roster outgrew a frame", oversized_seed,
       "frame length " + std::to_string(oversized_seed.size()) + " out of range, not written"},
      {"65536 bytes", max_spake1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [send, recv] = transport::memory_pipe(1 << 20);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto w = co_await write_frame(send, c.body);
      // finish() runs even after a refused write, so the reader sees the end of an empty stream
      // rather than waiting.
      EXPECT_TRUE(send.finish());
      auto r = co_await read_bounded(recv);
      if (c.error.empty()) {
        EXPECT_TRUE(w) << w.error().debug();
        EXPECT_TRUE(r) << r.error().debug();
        if (r) {
          // Re-encoding the frame read back gives the bytes written, so nothing was lost at the
          // largest length.
          EXPECT_EQ(encode_frame(*r), c.body);
        }
      } else {
        EXPECT_FALSE(w);
        if (!w) {
          EXPECT_EQ(w.error(), WireError::protocol(c.error));
        }
        // The stream ends where it began.
        EXPECT_TRUE(is_io_error(r, "read len: "));
      }
    }());
  }
}

TEST_F(WireIo, ABodyCutShortIsAnIoError) {
  auto [send, recv] = transport::memory_pipe();
  rt.block_on([&]() -> asio::awaitable<void> {
    // The prefix promises 10 bytes, but only 3 arrive before finish, so the failure is at the body
    // step.
    const Bytes partial = concat({u32(10), {2, 0, 0}});
    EXPECT_TRUE(co_await send.write_all(partial));
    EXPECT_TRUE(send.finish());
    auto r = co_await read_bounded(recv);
    EXPECT_TRUE(is_io_error(r, "read body: "));
  }());
}

TEST_F(WireIo, SendAbortWritesTheFrameThenEndsTheStream) {
  auto [send, recv] = transport::memory_pipe();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto sent = co_await send_abort(send, 2, 37);
    EXPECT_TRUE(sent);
    auto r = co_await read_bounded(recv);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(*r, PairingFrame(Abort{2, 37}));
    }
    auto end = co_await read_bounded(recv);
    // Only failure is checked here, not its kind or step.
    EXPECT_FALSE(end);
  }());
}

TEST_F(WireIo, WritesToAStoppedStreamFailWithTheirStep) {
  auto [send, recv] = transport::memory_pipe();
  // The receiving side stops before anything is written, so the first write fails at the length
  // prefix.
  ASSERT_TRUE(recv.stop(0));
  rt.block_on([&]() -> asio::awaitable<void> {
    auto w = co_await write_frame(send, encode_done(true));
    EXPECT_TRUE(is_io_error(w, "write len: "));
    auto a = co_await send_abort(send, 1, 0);
    EXPECT_FALSE(a);
    if (!a) {
      // Only the step prefix is checked for send_abort, not the error kind.
      EXPECT_TRUE(a.error().text.starts_with("write len: ")) << a.error().text;
    }
  }());
}

}  // namespace
}  // namespace qel::wire
