/*
 * PipeWriter owns a connected Unix-domain stream socket descriptor: connect builds the address,
 * opens the socket and connects, the move operations hand the descriptor over leaving -1 behind,
 * and the destructor closes it. write_some sends until the span is done, the peer accepts nothing,
 * or an error other than EINTR occurs. A moved-from writer reports EBADF.
 */
#include "qel/platform/pipe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qel::platform {

std::expected<PipeWriter, IoError> PipeWriter::connect(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // sun_path must hold the path and its terminating NUL; a longer path would be cut silently.
  if (native.empty() || native.size() >= sizeof(addr.sun_path) ||
      native.find('\0') != std::string::npos) {
    return std::unexpected(IoError::other("invalid local socket path: " + native));
  }
  std::memcpy(addr.sun_path, native.data(), native.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  int rc = 0;
  // connect is retried while a signal interrupts it.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return PipeWriter(fd);
}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<std::size_t, IoError> PipeWriter::write_some(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    return std::unexpected(IoError::from_errno(EBADF));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    // Returns the count sent so far, which may be short of the span's size.
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, IoError> PipeWriter::flush() {
  if (fd_ < 0) {
    return std::unexpected(IoError::from_errno(EBADF));
  }
  return {};
}

}  // namespace qel::platform
