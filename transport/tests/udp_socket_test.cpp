#include "../src/detail/udp_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <asio/io_context.hpp>

namespace qel::transport::detail {
namespace {

// A socket blocked for long is not a reason to hold every datagram meant for it: what is kept
// stays within the bound, in order, and room comes back once the kept batches went out.
TEST(UdpPendingSends, KeepsBatchesUpToItsBoundAndDropsTheRest) {
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);
  const std::vector<std::uint8_t> bytes(101, 7);
  PendingSends pending(100);
  EXPECT_FALSE(pending.keep(bytes.data(), 101, 101, to));
  EXPECT_TRUE(pending.keep(bytes.data(), 60, 30, to));
  EXPECT_TRUE(pending.keep(bytes.data(), 40, 40, to));
  EXPECT_FALSE(pending.keep(bytes.data(), 1, 1, to));
  EXPECT_FALSE(pending.keep(PendingSends::Batch{Bytes(1, 1), 1, to}));
  EXPECT_EQ(pending.bytes(), 100u);

  auto batches = pending.take_all();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].data.size(), 60u);
  EXPECT_EQ(batches[0].segment, 30u);
  EXPECT_EQ(batches[1].data.size(), 40u);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.bytes(), 0u);

  // A batch that went out again and was refused once more is kept within the same bound.
  EXPECT_TRUE(pending.keep(std::move(batches[1])));
  EXPECT_TRUE(pending.keep(bytes.data(), 60, 60, to));
  EXPECT_FALSE(pending.keep(bytes.data(), 1, 1, to));
  EXPECT_EQ(pending.bytes(), 100u);
}

}  // namespace
}  // namespace qel::transport::detail

namespace qel::transport::detail {
namespace {

// Reads from `receiver` until `bytes` bytes arrived (or it gives up), split into the packets sent.
std::vector<std::vector<std::uint8_t>> receive_packets(UdpSocket& receiver, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> got;
  std::array<UdpSocket::Received, UdpSocket::kReceiveBatch> received;
  std::size_t have = 0;
  for (int attempt = 0; attempt < 1000 && have < bytes; ++attempt) {
    bool refused = false;
    const std::size_t n = receiver.receive(received, refused);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = received[i];
      EXPECT_GT(r.segment, 0u);
      if (r.segment == 0)
        return got;
      for (std::size_t off = 0; off < r.size; off += r.segment) {
        const std::size_t len = std::min(r.segment, r.size - off);
        got.emplace_back(r.data + off, r.data + off + len);
        have += len;
      }
    }
  }
  return got;
}

// `len` bytes of packets of `segment` bytes (the last may be shorter), each packet told apart.
std::vector<std::uint8_t> batch_bytes(std::size_t len, std::size_t segment, std::uint8_t salt) {
  std::vector<std::uint8_t> batch(len);
  for (std::size_t i = 0; i < batch.size(); ++i)
    batch[i] = static_cast<std::uint8_t>(i / segment * 31 + i + salt);
  return batch;
}

void split_into(std::vector<std::vector<std::uint8_t>>& packets,
                const std::vector<std::uint8_t>& batch, std::size_t segment) {
  for (std::size_t off = 0; off < batch.size(); off += segment)
    packets.emplace_back(
        batch.begin() + static_cast<std::ptrdiff_t>(off),
        batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), off + segment)));
}

// Packets sent as one batch arrive as those same packets, whether the kernel handed them over one
// by one or coalesced (receive offload): the receiving side splits what came at the segment size.
TEST(UdpSocket, BatchArrivesAsThePacketsSent) {
  struct Case {
    const char* name;
    std::size_t segment;
    std::size_t len;
  };
  const Case cases[] = {
      {"one datagram", 1200, 1200},
      {"equal packets at a real network's size", 1452, 1452 * 20},
      {"a shorter last packet", 1452, 1452 * 7 + 100},
      {"loopback-sized packets", 16384, 16384 * 3},
  };
  asio::io_context io;
  const auto loopback = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto sender = UdpSocket::open(io.get_executor(), loopback);
  auto receiver = UdpSocket::open(io.get_executor(), loopback);
  ASSERT_TRUE(sender && receiver);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = batch_bytes(c.len, c.segment, 0);
    ASSERT_EQ((*sender)->send((*receiver)->local(), batch.data(), batch.size(), c.segment),
              UdpSocket::Sent::All);
    std::vector<std::vector<std::uint8_t>> sent;
    split_into(sent, batch, c.segment);
    EXPECT_EQ(receive_packets(**receiver, c.len), sent);
  }
}

// Several batches handed over at once, more of them than one system call takes, of every shape
// (single packets, equal packets, a shorter last one, sizes changing between batches), arrive as
// their packets, in order.
TEST(UdpSocket, SeveralBatchesArriveInOrder) {
  struct Shape {
    std::size_t segment;
    std::size_t len;
  };
  const Shape kinds[] = {{1452, 1452 * 3},       {1452, 1452}, {16384, 16384 * 2}, {500, 500},
                         {1452, 1452 * 5 + 100}, {1200, 1200}, {16384, 16384 * 3}};
  std::vector<Shape> shapes;
  for (std::size_t i = 0; i < DatagramBuffers::kSendBatches + 3; ++i)
    shapes.push_back(kinds[i % std::size(kinds)]);
  asio::io_context io;
  const auto loopback = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto sender = UdpSocket::open(io.get_executor(), loopback);
  auto receiver = UdpSocket::open(io.get_executor(), loopback);
  ASSERT_TRUE(sender && receiver);
  std::vector<std::vector<std::uint8_t>> batches;
  std::vector<UdpSocket::Batch> out;
  std::vector<std::vector<std::uint8_t>> sent;
  std::size_t bytes = 0;
  for (const auto& shape : shapes) {
    batches.push_back(batch_bytes(shape.len, shape.segment, static_cast<std::uint8_t>(bytes)));
    split_into(sent, batches.back(), shape.segment);
    bytes += shape.len;
  }
  for (std::size_t i = 0; i < batches.size(); ++i)
    out.push_back(UdpSocket::Batch{batches[i].data(), batches[i].size(), shapes[i].segment});
  ASSERT_EQ((*sender)->send_all((*receiver)->local(), out), UdpSocket::Sent::All);
  EXPECT_EQ(receive_packets(**receiver, bytes), sent);
}

}  // namespace
}  // namespace qel::transport::detail
