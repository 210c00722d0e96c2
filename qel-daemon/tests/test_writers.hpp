#pragma once

// Writers and frame readers shared by the daemon's tests.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/platform/pipe.hpp"

namespace qel::testing {

// Collects everything written. `fault`, when set, decides each call's fate before any byte is
// taken: return an error, a byte limit for this call, or nullopt for no interference.
class MemoryWriter : public platform::Writer {
 public:
  struct Fault {
    std::optional<platform::IoError> error;
    std::optional<std::size_t> max_bytes;
    bool throw_exception = false;
  };

  std::vector<std::uint8_t> bytes;
  int write_calls = 0;
  int flushes = 0;
  std::function<Fault(int call)> fault;
  std::optional<platform::IoError> flush_error;

  std::expected<std::size_t, platform::IoError> write_some(
      std::span<const std::uint8_t> data) override {
    const int call = write_calls++;
    std::size_t n = data.size();
    if (fault) {
      const Fault f = fault(call);
      if (f.throw_exception) {
        throw std::runtime_error("writer exploded");
      }
      if (f.error) {
        return std::unexpected(*f.error);
      }
      if (f.max_bytes) {
        n = std::min(n, *f.max_bytes);
      }
    }
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::expected<void, platform::IoError> flush() override {
    ++flushes;
    if (flush_error) {
      return std::unexpected(*flush_error);
    }
    return {};
  }
};

// Splits a byte string into frames; fails the test when a frame is cut short.
inline std::vector<nlohmann::ordered_json> parse_frames(const std::vector<std::uint8_t>& bytes) {
  std::vector<nlohmann::ordered_json> frames;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) {
      throw std::runtime_error("truncated length prefix");
    }
    const std::size_t len = (std::size_t{bytes[pos]} << 24) | (std::size_t{bytes[pos + 1]} << 16) |
                            (std::size_t{bytes[pos + 2]} << 8) | std::size_t{bytes[pos + 3]};
    pos += 4;
    if (bytes.size() - pos < len) {
      throw std::runtime_error("truncated body");
    }
    frames.push_back(
        nlohmann::ordered_json::parse(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + len)));
    pos += len;
  }
  return frames;
}

}  // namespace qel::testing
