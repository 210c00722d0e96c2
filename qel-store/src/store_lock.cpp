#include "store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qel::atomic::detail {

std::expected<StoreLock, platform::IoError> StoreLock::take(
    const std::filesystem::path& lock_file) {
  // Never followed: a link planted in its place must not make a save create or lock a file
  // elsewhere. Owner-only like everything else in the folder.
  const int fd =
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return StoreLock(-1);
    }
    return std::unexpected(platform::IoError::from_errno(errno));
  }
  // flock, not fcntl: its lock belongs to this open file, so two threads of one process exclude
  // each other as two processes do, and closing another descriptor of the file cannot drop it.
  // The kernel lets go when the holder dies, so a killed save never blocks the next one.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(platform::IoError::from_errno(code));
    }
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace qel::atomic::detail
