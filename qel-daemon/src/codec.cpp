#include "qel/daemon/codec.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qel::codec {
namespace {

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
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_frame_body(Writer& writer, std::string_view body) {
  if (body.size() > MAX_FRAME_LEN) {
    return std::unexpected(
        IoError::invalid_data("frame too large: " + std::to_string(body.size()) + " bytes"));
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (auto r = write_all(writer, prefix); !r) {
    return r;
  }
  if (auto r = write_all(
          writer, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      !r) {
    return r;
  }
  return writer.flush();
}

std::expected<void, IoError> write_frame(Writer& writer, const msg::Envelope& envelope) {
  std::string body;
  try {
    body = envelope.to_json().dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IoError::invalid_data(e.what()));
  }
  return write_frame_body(writer, body);
}

}  // namespace qel::codec
