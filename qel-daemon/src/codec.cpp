/*
 * Turns an envelope into a client frame: its JSON text as the body, preceded by the body's length
 * in four big-endian bytes. write_frame writes the frame to a Writer and flushes it, while
 * encode_frame builds the same bytes in memory. A body above MAX_FRAME_LEN or a JSON error is
 * refused before any byte is written.
 */
#include "qel/daemon/codec.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::codec {
namespace {

// Loops until every byte is taken. An interrupted write is retried, and any other error returns at
// once. A write that takes nothing becomes write_zero, so the loop cannot spin forever.
std::expected<void, IoError> write_all(Writer& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = writer.write_some(bytes);
    if (!written) {
      if (written.error().kind == IoError::Kind::Interrupted) {
        continue;
      }
      return std::unexpected(written.error());
    }
    if (*written == 0) {
      return std::unexpected(IoError::write_zero());
    }
    // The min keeps a count above what was offered from stepping past the span's end.
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  return {};
}

// The body's 4-byte big-endian length, or the refusal of a body above MAX_FRAME_LEN.
std::expected<std::array<std::uint8_t, 4>, IoError> length_prefix(std::string_view body) {
  if (body.size() > MAX_FRAME_LEN) {
    return std::unexpected(
        IoError::invalid_data("frame too large: " + std::to_string(body.size()) + " bytes"));
  }
  // For example, a 300-byte body gives the prefix 00 00 01 2C.
  const auto len = static_cast<std::uint32_t>(body.size());
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

std::expected<std::string, IoError> envelope_body(const msg::Envelope& envelope) {
  // dump throws for text that is not valid UTF-8; that becomes an invalid_data error instead of
  // escaping.
  try {
    return envelope.to_json().dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IoError::invalid_data(e.what()));
  }
}

}  // namespace

std::expected<void, IoError> write_frame_body(Writer& writer, std::string_view body) {
  const auto prefix = length_prefix(body);
  if (!prefix) {
    return std::unexpected(prefix.error());
  }
  if (auto r = write_all(writer, *prefix); !r) {
    return r;
  }
  if (auto r = write_all(
          writer, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      !r) {
    return r;
  }
  // The flush comes only after the prefix and body were both written; an earlier error returns
  // without flushing.
  return writer.flush();
}

std::expected<void, IoError> write_frame(Writer& writer, const msg::Envelope& envelope) {
  const auto body = envelope_body(envelope);
  if (!body) {
    return std::unexpected(body.error());
  }
  return write_frame_body(writer, *body);
}

std::expected<std::vector<std::uint8_t>, IoError> encode_frame(const msg::Envelope& envelope) {
  const auto body = envelope_body(envelope);
  if (!body) {
    return std::unexpected(body.error());
  }
  const auto prefix = length_prefix(*body);
  if (!prefix) {
    return std::unexpected(prefix.error());
  }
  std::vector<std::uint8_t> frame;
  // Reserving first makes one allocation for the prefix and body together.
  frame.reserve(prefix->size() + body->size());
  frame.insert(frame.end(), prefix->begin(), prefix->end());
  frame.insert(frame.end(), body->begin(), body->end());
  return frame;
}

}  // namespace qel::codec
