#include "../src/detail/udp_socket.hpp"

#include <gtest/gtest.h>

#include <vector>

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
