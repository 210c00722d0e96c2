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
    std::vector<std::uint8_t> batch(c.len);
    for (std::size_t i = 0; i < batch.size(); ++i)
      batch[i] = static_cast<std::uint8_t>(i / c.segment * 31 + i);
    ASSERT_EQ((*sender)->send((*receiver)->local(), batch.data(), batch.size(), c.segment),
              UdpSocket::Sent::All);

    std::vector<std::vector<std::uint8_t>> got;
    std::array<UdpSocket::Received, UdpSocket::kReceiveBatch> received;
    std::size_t bytes = 0;
    for (int attempt = 0; attempt < 1000 && bytes < c.len; ++attempt) {
      bool refused = false;
      const std::size_t n = (*receiver)->receive(received, refused);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& r = received[i];
        ASSERT_GT(r.segment, 0u);
        for (std::size_t off = 0; off < r.size; off += r.segment) {
          const std::size_t len = std::min(r.segment, r.size - off);
          got.emplace_back(r.data + off, r.data + off + len);
          bytes += len;
        }
      }
    }
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t off = 0; off < c.len; off += c.segment)
      sent.emplace_back(batch.begin() + off, batch.begin() + std::min(c.len, off + c.segment));
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
}  // namespace qel::transport::detail
