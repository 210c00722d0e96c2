// The stream receive buffer: bytes come out in the order they went in, whether they waited in
// the ring (across its wrap and its growth) or went straight into a reader's lent buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "../src/detail/receive_buffer.hpp"

namespace qel::transport::detail {
namespace {

// Bytes counting up from `from` (mod 256), so that any reordering or loss shows.
std::vector<std::uint8_t> run_of(std::size_t n, std::size_t from) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

TEST(ReceiveBuffer, RingKeepsOrderAcrossWrapAndGrowth) {
  struct Case {
    const char* name;
    std::size_t deliver;  // bytes per delivery
    std::size_t take;     // bytes per take
    std::size_t lag;      // deliveries ahead of the reader
  };
  const Case cases[] = {
      {"small pieces, reader close behind", 1000, 700, 1},
      {"pieces that wrap the first storage", 7000, 5000, 3},
      {"reader far behind: the ring grows while wrapped", 9000, 4000, 40},
      {"one piece bigger than the first storage", 70000, 30000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBuffer buffer;
    std::size_t in = 0;
    std::size_t out = 0;
    std::vector<std::uint8_t> got(c.take);
    for (int round = 0; round < 200; ++round) {
      buffer.deliver(run_of(c.deliver, in));
      in += c.deliver;
      if (round < static_cast<int>(c.lag))
        continue;
      const std::size_t n = buffer.take(got);
      ASSERT_EQ(n, std::min(c.take, in - out));
      ASSERT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n), run_of(n, out));
      out += n;
    }
    while (buffer.size() > 0) {
      const std::size_t n = buffer.take(got);
      ASSERT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n), run_of(n, out));
      out += n;
    }
    EXPECT_EQ(out, in);
  }
}

TEST(ReceiveBuffer, SteadyReaderReusesTheRing) {
  ReceiveBuffer buffer;
  std::vector<std::uint8_t> got(16384);
  buffer.deliver(run_of(16384, 0));
  ASSERT_EQ(buffer.take(got), 16384u);
  const std::size_t capacity = buffer.capacity();
  for (int i = 1; i < 100; ++i) {
    buffer.deliver(run_of(16384, 0));
    ASSERT_EQ(buffer.take(got), 16384u);
  }
  EXPECT_EQ(buffer.capacity(), capacity);
}

// A ring that grew for a burst lets its storage go once it is read empty, or every stream a peer
// ever filled would keep its peak for good; a small one stays for the next bytes.
TEST(ReceiveBuffer, AnEmptiedLargeRingLetsItsStorageGo) {
  struct Case {
    std::size_t burst;
    bool kept;
  };
  const Case cases[] = {{16384, true}, {65536, true}, {65537, false}, {4u << 20, false}};
  for (const auto& c : cases) {
    ReceiveBuffer buffer;
    buffer.deliver(run_of(c.burst, 0));
    std::vector<std::uint8_t> got(c.burst);
    ASSERT_EQ(buffer.take(std::span(got).first(c.burst - 1)), c.burst - 1);
    EXPECT_GE(buffer.capacity(), c.burst) << c.burst << ": storage goes only once empty";
    ASSERT_EQ(buffer.take(got), 1u);
    EXPECT_EQ(buffer.capacity() != 0, c.kept) << c.burst;
    // Bytes after that arrive whole, into storage of their own.
    buffer.deliver(run_of(100, c.burst));
    ASSERT_EQ(buffer.take(got), 100u);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 100), run_of(100, c.burst));
  }
}

TEST(ReceiveBuffer, LentBufferFillsFirstThenTheRingTakesTheRest) {
  ReceiveBuffer buffer;
  std::vector<std::uint8_t> lent(5000, 0);
  buffer.lend(lent);
  ASSERT_TRUE(buffer.lent());
  buffer.deliver(run_of(3000, 0));
  buffer.deliver(run_of(3000, 3000));
  // The lent buffer took the first 5000 bytes; the ring holds what came after them.
  EXPECT_EQ(buffer.size(), 1000u);
  EXPECT_EQ(buffer.reclaim(), 5000u);
  EXPECT_FALSE(buffer.lent());
  EXPECT_EQ(lent, run_of(5000, 0));
  std::vector<std::uint8_t> rest(1000);
  ASSERT_EQ(buffer.take(rest), 1000u);
  EXPECT_EQ(rest, run_of(1000, 5000));
  // Nothing more reaches a buffer once it is reclaimed.
  buffer.deliver(run_of(10, 6000));
  EXPECT_EQ(lent, run_of(5000, 0));
  EXPECT_EQ(buffer.size(), 10u);
}

TEST(ReceiveBuffer, ClearDropsWaitingBytesAndStorageButNotALentBuffer) {
  ReceiveBuffer buffer;
  buffer.deliver(run_of(40000, 0));
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 0u);
  std::vector<std::uint8_t> got(10);
  EXPECT_EQ(buffer.take(got), 0u);
  EXPECT_TRUE(buffer.take_bytes(10).empty());

  std::vector<std::uint8_t> lent(100, 0);
  buffer.lend(lent);
  buffer.deliver(run_of(60, 0));
  buffer.clear();
  EXPECT_TRUE(buffer.lent());
  EXPECT_EQ(buffer.reclaim(), 60u);
}

TEST(ReceiveBuffer, TakeBytesReturnsAtMostWhatWaits) {
  ReceiveBuffer buffer;
  buffer.deliver(run_of(300, 0));
  EXPECT_EQ(buffer.take_bytes(100), run_of(100, 0));
  EXPECT_EQ(buffer.take_bytes(1000), run_of(200, 100));
  EXPECT_TRUE(buffer.take_bytes(1000).empty());
}

}  // namespace
}  // namespace qel::transport::detail
