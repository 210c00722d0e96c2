#pragma once

// Client frames: a 4-byte big-endian body length, then the envelope as compact JSON.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "qel/daemon/msg.hpp"
#include "qel/platform/fs.hpp"
#include "qel/platform/pipe.hpp"

namespace qel::codec {

using platform::IoError;
using platform::Writer;

inline constexpr std::size_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// Writes one frame and flushes. A body above MAX_FRAME_LEN is refused before anything is written;
// otherwise the first failed write is returned at once and what was written stays written.
std::expected<void, IoError> write_frame(Writer& writer, const msg::Envelope& envelope);

// The frame writer's transport half: the 4 length bytes, then the body, each in full.
std::expected<void, IoError> write_frame_body(Writer& writer, std::string_view body);

// The bytes write_frame would write, for a writer that sends them later: the same refusals, and
// nothing is made of a refused frame.
std::expected<std::vector<std::uint8_t>, IoError> encode_frame(const msg::Envelope& envelope);

}  // namespace qel::codec
