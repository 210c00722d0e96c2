#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/daemon/nethost.hpp"

namespace qel::testing {

// The bytes the network host holds in its stream buffers, waiting for the application to read.
inline std::uint64_t buffered_bytes(const nethost::NetShared& shared) {
  auto entries = shared.streams.with([](const auto& map) {
    std::vector<std::shared_ptr<nethost::StreamEntry>> all;
    for (const auto& [id, entry] : map) {
      all.push_back(entry);
    }
    return all;
  });
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    const std::lock_guard lock(entry->buffer->mutex);
    for (const auto& [seq, bytes] : entry->buffer->buffer.entries) {
      total += bytes.size();
    }
  }
  return total;
}

}  // namespace qel::testing
