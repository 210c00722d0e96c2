// The turns of a connection's sending streams: each stream with something to send gets the next
// packet in its turn, a stream with nothing left or no credit leaves, and one that comes back
// joins at the end.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../src/detail/send_queue.hpp"

namespace qel::transport::detail {
namespace {

// A stream with `n` bytes written and not sent yet.
std::shared_ptr<QuicStream> stream_with(std::int64_t id, std::size_t n) {
  auto s = std::make_shared<QuicStream>(id);
  s->append(std::vector<std::uint8_t>(n, 0x5a));
  return s;
}

// Streams 0, 4, 8, ... with `sizes` bytes waiting, added to `q` in that order.
std::vector<std::shared_ptr<QuicStream>> queued(SendQueue& q, std::vector<std::size_t> sizes) {
  std::vector<std::shared_ptr<QuicStream>> streams;
  for (std::size_t n : sizes) {
    streams.push_back(stream_with(static_cast<std::int64_t>(4 * streams.size()), n));
    q.add(streams.back());
  }
  return streams;
}

// The ids of the streams that get the next `turns` packets, each sending one byte per turn.
std::vector<std::int64_t> turns_of(SendQueue& q, int turns) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < turns; ++i) {
    auto s = q.next();
    if (!s)
      break;
    ids.push_back(s->id());
    s->sent(1, false);
    q.took_turn(s);
  }
  return ids;
}

TEST(SendQueue, StreamsTakeTurnsPacketByPacket) {
  SendQueue q;
  const auto streams = queued(q, {3, 1, 3});
  const auto& a = streams[0];
  q.add(a);  // queued already: still one turn a round
  // b runs dry after its first turn and leaves; a and c go on until they do.
  EXPECT_EQ(turns_of(q, 10), (std::vector<std::int64_t>{0, 4, 8, 0, 8, 0, 8}));
  EXPECT_EQ(q.next(), nullptr);
  EXPECT_FALSE(a->queued());

  // A stream written again after it left comes back.
  a->append(std::vector<std::uint8_t>(1, 0x5a));
  q.add(a);
  EXPECT_EQ(turns_of(q, 10), (std::vector<std::int64_t>{0}));
}

TEST(SendQueue, AStreamWithoutCreditWaitsOutOfTurnAndRejoinsAtTheBack) {
  SendQueue q;
  const auto streams = queued(q, {2, 2, 2});
  const auto& a = streams[0];
  ASSERT_EQ(q.next(), a);
  q.set_aside(a);  // the peer's window for a is full
  EXPECT_FALSE(a->queued());
  EXPECT_EQ(turns_of(q, 1), (std::vector<std::int64_t>{4}));
  q.add(a);  // the peer gave a credit: behind the streams that kept their place
  EXPECT_EQ(turns_of(q, 10), (std::vector<std::int64_t>{8, 4, 0, 8, 0}));

  // A stream found with nothing to send on its turn is passed over and let go.
  const auto more = queued(q, {1, 1});
  more[0]->sent(1, false);
  EXPECT_EQ(q.next(), more[1]);
  EXPECT_FALSE(more[0]->queued());
}

}  // namespace
}  // namespace qel::transport::detail
