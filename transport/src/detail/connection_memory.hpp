#pragma once

// The allocator every ngtcp2 connection of ours is made with.

#include <ngtcp2/ngtcp2.h>

namespace qel::transport::detail {

// Large blocks come straight from the kernel as fresh zeroed pages, so the parts of ngtcp2's
// connection state and its pools that an idle connection never writes are never made resident;
// smaller blocks come from the C heap. Every block is freed through the same allocator.
const ngtcp2_mem* connection_memory();

}  // namespace qel::transport::detail
