#include "detail/receive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace qel::transport::detail {

namespace {

// The ring's first storage: one loopback datagram's worth; it doubles from there.
constexpr std::size_t kFirstCapacity = 16384;
// An emptied ring larger than this lets its storage go. Kept, it would stay for the stream's
// life: a peer could make each stream of a connection hold a window's worth in turn, every one
// read empty since, many times what the connection's window lets it have in flight.
constexpr std::size_t kKeptCapacity = 4 * kFirstCapacity;

}  // namespace

void ReceiveBuffer::deliver(std::span<const std::uint8_t> data) {
  if (lent() && filled_ < lent_.size()) {
    const std::size_t n = std::min(data.size(), lent_.size() - filled_);
    std::memcpy(lent_.data() + filled_, data.data(), n);
    filled_ += n;
    data = data.subspan(n);
  }
  if (data.empty())
    return;
  reserve(size_ + data.size());
  const std::size_t tail = (head_ + size_) % capacity_;
  const std::size_t first = std::min(data.size(), capacity_ - tail);
  std::memcpy(ring_.get() + tail, data.data(), first);
  std::memcpy(ring_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
}

std::size_t ReceiveBuffer::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0)
    return 0;
  const std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out.data(), ring_.get() + head_, first);
  std::memcpy(out.data() + first, ring_.get(), n - first);
  size_ -= n;
  head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;
  if (size_ == 0 && capacity_ > kKeptCapacity) {
    ring_.reset();
    capacity_ = 0;
  }
  return n;
}

Bytes ReceiveBuffer::take_bytes(std::size_t max) {
  Bytes out(std::min(max, size_));
  take(out);
  return out;
}

void ReceiveBuffer::clear() {
  ring_.reset();
  capacity_ = head_ = size_ = 0;
}

void ReceiveBuffer::lend(std::span<std::uint8_t> out) {
  lent_ = out;
  filled_ = 0;
}

std::size_t ReceiveBuffer::reclaim() {
  const std::size_t n = filled_;
  lent_ = {};
  filled_ = 0;
  return n;
}

void ReceiveBuffer::reserve(std::size_t total) {
  if (total <= capacity_)
    return;
  std::size_t capacity = std::max(kFirstCapacity, capacity_);
  while (capacity < total)
    capacity *= 2;
  // Not zero-filled: only bytes that were delivered are ever read.
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  const std::size_t waiting = size_;
  take(std::span(grown.get(), waiting));
  ring_ = std::move(grown);
  capacity_ = capacity;
  head_ = 0;
  size_ = waiting;
}

}  // namespace qel::transport::detail
