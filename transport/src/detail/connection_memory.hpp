#pragma once

// The allocator every ngtcp2 connection of ours is made with.

#include <cstddef>

#include <ngtcp2/ngtcp2.h>

namespace qel::transport::detail {

// Large blocks come straight from the kernel as fresh zeroed pages, so the parts of ngtcp2's
// connection state and its pools that an idle connection never writes are never made resident;
// smaller blocks come from the C heap. Every block is freed through the same allocator.
const ngtcp2_mem* connection_memory();

// Each mapping may become an area of its own in the process's address map, whose number the
// kernel limits (65530 by default) for every mapping the process makes. Past this many live
// mapped blocks the heap serves, so that many connections can never use that limit up.
constexpr std::size_t kMostMappedBlocks = 16384;

// How many mapped blocks are live (for the tests).
std::size_t connection_memory_mapped_blocks();

}  // namespace qel::transport::detail
