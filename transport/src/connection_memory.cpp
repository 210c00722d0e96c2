#include "detail/connection_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qel::transport::detail {

namespace {

// Each block starts with its size and where it came from. Sixteen bytes keep the caller's part
// aligned as malloc's is.
struct alignas(16) Header {
  std::size_t size;
  bool mapped;
};
static_assert(sizeof(Header) == 16);

// From this size up a block is mapped: a connection's own state and its object pools, most of
// which stay untouched while the connection is idle.
constexpr std::size_t kMappedFrom = 8192;
std::atomic<std::size_t> mapped_blocks{0};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapped_length(std::size_t size) {
  const std::size_t page = page_size();
  return (size + sizeof(Header) + page - 1) / page * page;
}

void* user_part(Header* h) {
  return reinterpret_cast<std::byte*>(h) + sizeof(Header);
}

Header* header_of(void* p) {
  return reinterpret_cast<Header*>(static_cast<std::byte*>(p) - sizeof(Header));
}

// Takes one of the mapped blocks; false when all of them are in use.
bool reserve_mapping() {
  std::size_t live = mapped_blocks.load(std::memory_order_relaxed);
  while (live < kMostMappedBlocks) {
    if (mapped_blocks.compare_exchange_weak(live, live + 1, std::memory_order_relaxed))
      return true;
  }
  return false;
}

void* take(std::size_t size, bool zeroed) {
  if (size > SIZE_MAX / 2)
    return nullptr;
  if (size >= kMappedFrom && reserve_mapping()) {
    void* p = mmap(nullptr, mapped_length(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      auto* h = static_cast<Header*>(p);  // fresh anonymous pages are already zero
      *h = Header{size, true};
      return user_part(h);
    }
    mapped_blocks.fetch_sub(1, std::memory_order_relaxed);  // the heap may still have room
  }
  void* p = zeroed ? std::calloc(1, size + sizeof(Header)) : std::malloc(size + sizeof(Header));
  if (!p)
    return nullptr;
  auto* h = static_cast<Header*>(p);
  *h = Header{size, false};
  return user_part(h);
}

void give(void* p) {
  if (!p)
    return;
  Header* h = header_of(p);
  if (h->mapped) {
    munmap(h, mapped_length(h->size));
    mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
  } else
    std::free(h);
}

void* mem_malloc(std::size_t size, void*) {
  return take(size, false);
}

void mem_free(void* p, void*) {
  give(p);
}

void* mem_calloc(std::size_t count, std::size_t size, void*) {
  if (size != 0 && count > SIZE_MAX / size)
    return nullptr;
  return take(count * size, true);
}

void* mem_realloc(void* p, std::size_t size, void*) {
  if (!p)
    return take(size, false);
  Header* h = header_of(p);
  if (!h->mapped && size < kMappedFrom) {
    auto* grown = static_cast<Header*>(std::realloc(h, size + sizeof(Header)));
    if (!grown)
      return nullptr;
    grown->size = size;
    return user_part(grown);
  }
  void* moved = take(size, false);
  if (!moved)
    return nullptr;
  std::memcpy(moved, p, std::min(size, h->size));
  give(p);
  return moved;
}

const ngtcp2_mem kConnectionMemory{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

}  // namespace

const ngtcp2_mem* connection_memory() {
  return &kConnectionMemory;
}

std::size_t connection_memory_mapped_blocks() {
  return mapped_blocks.load(std::memory_order_relaxed);
}

}  // namespace qel::transport::detail
