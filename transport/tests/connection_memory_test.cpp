// The allocator ngtcp2 connections are made with: blocks on both sides of the size where they
// start to be mapped, grown and shrunk across it, keep their bytes and come back zeroed when asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/detail/connection_memory.hpp"

namespace qel::transport {
namespace {

const ngtcp2_mem& mem() {
  return *detail::connection_memory();
}

void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(seed + i * 31);
}

bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 31))
      return false;
  }
  return true;
}

// Connections of earlier tests in this process may still hold mapped blocks: counts are relative.

TEST(ConnectionMemory, BlocksOfEverySizeAreAlignedZeroedAndFreed) {
  const std::size_t mapped_before = detail::connection_memory_mapped_blocks();
  for (std::size_t size : {0ul, 1ul, 24ul, 4095ul, 8191ul, 8192ul, 12345ul, 1ul << 20}) {
    // Reused memory first, so that a calloc that forgets to clear shows.
    void* dirty = mem().malloc(size + 1, nullptr);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xee, size + 1);
    mem().free(dirty, nullptr);

    void* z = mem().calloc(1, size, nullptr);
    ASSERT_NE(z, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % 16, 0u) << size;
    const auto* bytes = static_cast<const std::uint8_t*>(z);
    EXPECT_TRUE(std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; })) << size;
    fill(z, size, 3);
    void* m = mem().malloc(size, nullptr);
    ASSERT_NE(m, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m) % 16, 0u) << size;
    fill(m, size, 9);
    EXPECT_TRUE(holds(z, size, 3)) << size;
    mem().free(z, nullptr);
    mem().free(m, nullptr);
  }
  mem().free(nullptr, nullptr);
  EXPECT_EQ(detail::connection_memory_mapped_blocks(), mapped_before)
      << "every mapped block is given back";
}

TEST(ConnectionMemory, ReallocKeepsTheBytesAcrossTheMappedSize) {
  const std::size_t mapped_before = detail::connection_memory_mapped_blocks();
  struct Case {
    std::size_t from;
    std::size_t to;
  };
  const Case cases[] = {
      {100, 200},     // heap to heap
      {100, 20000},   // heap to mapped
      {20000, 100},   // mapped to heap
      {9000, 70000},  // mapped to a larger mapping
      {70000, 9000},  // and back down
      {8192, 8191},   // either side of the edge
  };
  for (const auto& c : cases) {
    void* p = mem().malloc(c.from, nullptr);
    ASSERT_NE(p, nullptr);
    fill(p, c.from, 5);
    void* q = mem().realloc(p, c.to, nullptr);
    ASSERT_NE(q, nullptr) << c.from << " -> " << c.to;
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 5)) << c.from << " -> " << c.to;
    fill(q, c.to, 7);  // the whole new size is writable
    mem().free(q, nullptr);
  }
  void* fresh = mem().realloc(nullptr, 50000, nullptr);
  ASSERT_NE(fresh, nullptr);
  fill(fresh, 50000, 1);
  mem().free(fresh, nullptr);
  EXPECT_EQ(detail::connection_memory_mapped_blocks(), mapped_before);
}

TEST(ConnectionMemory, PastTheMostMappedBlocksTheHeapServes) {
  const std::size_t mapped_before = detail::connection_memory_mapped_blocks();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < detail::kMostMappedBlocks + 8; ++i) {
    blocks.push_back(mem().calloc(1, 8192, nullptr));
    ASSERT_NE(blocks.back(), nullptr);
  }
  EXPECT_EQ(detail::connection_memory_mapped_blocks(), detail::kMostMappedBlocks);
  // Heap blocks and mapped ones are told apart when freed, whatever the order.
  for (std::size_t i = blocks.size(); i-- > 0;) {
    fill(blocks[i], 8192, 4);
    mem().free(blocks[i], nullptr);
  }
  EXPECT_EQ(detail::connection_memory_mapped_blocks(), mapped_before);
}

TEST(ConnectionMemory, ImpossibleSizesFailInsteadOfWrapping) {
  EXPECT_EQ(mem().calloc(SIZE_MAX / 8, 16, nullptr), nullptr);
  EXPECT_EQ(mem().malloc(SIZE_MAX - 8, nullptr), nullptr);
  void* p = mem().malloc(64, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mem().realloc(p, SIZE_MAX - 8, nullptr), nullptr);
  fill(p, 64, 2);  // still ours after the failed realloc
  mem().free(p, nullptr);
}

}  // namespace
}  // namespace qel::transport
