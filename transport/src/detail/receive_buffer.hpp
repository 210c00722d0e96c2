#pragma once

// The bytes of one stream that arrived in order and are not read yet.
//
// A reader that finds nothing waiting lends its own buffer while it waits: bytes that arrive then
// are copied straight into it, once, from where the QUIC library decrypted them. What arrives
// while no reader waits (or beyond the lent buffer) waits in a ring, which grows to what the peer
// had in flight. A ring of up to 64 KiB keeps its storage for the stream's life, so a steady
// reader allocates nothing; a larger one lets it go once it is read empty.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qel/transport/addr.hpp"

namespace qel::transport::detail {

class ReceiveBuffer {
 public:
  // Bytes that follow everything delivered before: into the lent buffer while it has room, the
  // rest into the ring.
  void deliver(std::span<const std::uint8_t> data);
  // Bytes waiting in the ring.
  std::size_t size() const { return size_; }
  // Moves up to out.size() waiting bytes into `out`; how many.
  std::size_t take(std::span<std::uint8_t> out);
  // Up to `max` waiting bytes as a buffer of their own.
  Bytes take_bytes(std::size_t max);
  // Forgets the waiting bytes and lets go of the ring's storage (the stream was reset or
  // stopped). A lent buffer stays lent.
  void clear();

  // A reader waits with `out` (nothing may be waiting in the ring, and no other buffer lent).
  void lend(std::span<std::uint8_t> out);
  bool lent() const { return lent_.data() != nullptr; }
  // The wait is over: forgets the lent buffer; how many bytes were put into it.
  std::size_t reclaim();

  // Capacity of the ring's storage.
  std::size_t capacity() const { return capacity_; }

 private:
  void reserve(std::size_t total);

  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // first waiting byte
  std::size_t size_ = 0;
  std::span<std::uint8_t> lent_;
  std::size_t filled_ = 0;  // bytes put into lent_
};

}  // namespace qel::transport::detail
