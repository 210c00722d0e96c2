#pragma once

// The writing end of a local client connection, and the byte-writer interface the daemon's frame
// writer speaks. On POSIX the local client listens on a Unix-domain stream socket.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "qel/platform/fs.hpp"

namespace qel::platform {

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes a prefix of the bytes and returns its length. 0 for a non-empty buffer means the
  // writer accepts nothing more. An error with os_code EINTR may be retried.
  virtual std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;
};

// Client end of a Unix-domain stream socket, used for writing only. Writes never raise SIGPIPE:
// a peer that went away shows as an EPIPE error.
class PipeWriter final : public Writer {
 public:
  static std::expected<PipeWriter, IoError> connect(const std::filesystem::path& path);
  // Takes over an already connected stream socket.
  static PipeWriter adopt(int fd) { return PipeWriter(fd); }

  PipeWriter(PipeWriter&& other) noexcept;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter() override;

  // Writes the whole buffer, repeating after EINTR and partial writes; returns its length.
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) override;
  // A socket has no user-space buffer: nothing to do.
  std::expected<void, IoError> flush() override;

  // Gives the socket up without closing it, for a caller that takes the writing over; -1 when
  // this writer holds none. The writer holds nothing afterwards.
  int release() { return std::exchange(fd_, -1); }

 private:
  explicit PipeWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qel::platform
