#pragma once

// The system's byte formats: every integer is big-endian, a length-prefixed field is a u32 byte
// count followed by the bytes. Writers append to the back of a byte vector; one bounds-checked
// cursor reads, and each format turns its short-read error into its own error.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::bytes {

// ---- writers --------------------------------------------------------------------------------

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value) {
  out.push_back(value);
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The bytes themselves, without a length.
inline void put_raw(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
}

inline void put_raw(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// One length-prefixed field: the length as u32, then the bytes.
inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  put_raw(out, data);
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_raw(out, text);
}

// ---- reader ---------------------------------------------------------------------------------

// A read that needed more bytes than were left.
struct ShortRead {
  std::size_t wanted = 0;
  std::size_t left = 0;

  std::string display() const;  // "short read: wanted 8 bytes, 3 left"
  std::string debug() const;    // ShortRead { wanted: 8, left: 3 }
  bool operator==(const ShortRead&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ShortRead>;

// A forward-only read position over borrowed bytes. Every read either takes exactly what it
// needs and moves past it, or fails with ShortRead and leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // The next n bytes.
  ReadResult<std::span<const std::uint8_t>> take(std::size_t n) {
    // Compared against what is left, so a huge n cannot wrap the position around.
    if (n > remaining()) {
      return std::unexpected(ShortRead{n, remaining()});
    }
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  ReadResult<std::uint8_t> read_u8() { return read_be<std::uint8_t>(); }
  ReadResult<std::uint32_t> read_u32() { return read_be<std::uint32_t>(); }
  ReadResult<std::uint64_t> read_u64() { return read_be<std::uint64_t>(); }

  template <std::size_t N>
  ReadResult<std::array<std::uint8_t, N>> read_array() {
    const auto b = take(N);
    if (!b) {
      return std::unexpected(b.error());
    }
    std::array<std::uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }

  // The body of a length-prefixed field, taken only once the whole field is there.
  ReadResult<std::span<const std::uint8_t>> read_field() {
    Cursor probe = *this;
    const auto length = probe.read_u32();
    if (!length) {
      return std::unexpected(length.error());
    }
    const auto body = probe.take(*length);
    if (!body) {
      return std::unexpected(body.error());
    }
    *this = probe;
    return body;
  }

 private:
  template <class T>
  ReadResult<T> read_be() {
    const auto b = take(sizeof(T));
    if (!b) {
      return std::unexpected(b.error());
    }
    T value = 0;
    for (const std::uint8_t byte : *b) {
      value = static_cast<T>((std::uint64_t{value} << 8) | byte);
    }
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace qel::bytes
