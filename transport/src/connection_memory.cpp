#include "detail/connection_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

void* take(std::size_t size, bool zeroed) {
  if (size > SIZE_MAX / 2)
    return nullptr;
  Header* h = nullptr;
  if (size >= kMappedFrom) {
    void* p = mmap(nullptr, mapped_length(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return nullptr;
    h = static_cast<Header*>(p);  // fresh anonymous pages are already zero
    h->mapped = true;
  } else {
    void* p = zeroed ? std::calloc(1, size + sizeof(Header)) : std::malloc(size + sizeof(Header));
    if (!p)
      return nullptr;
    h = static_cast<Header*>(p);
    h->mapped = false;
  }
  h->size = size;
  return user_part(h);
}

void give(void* p) {
  if (!p)
    return;
  Header* h = header_of(p);
  if (h->mapped)
    munmap(h, mapped_length(h->size));
  else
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

}  // namespace qel::transport::detail
