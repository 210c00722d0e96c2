#pragma once

// The lock that orders the saves of one target across threads and processes: an advisory lock
// (flock) on a file beside the target, held from the look at the old file to the rename.

#include <expected>
#include <filesystem>

#include "qel/platform/fs.hpp"

namespace qel::atomic::detail {

class StoreLock {
 public:
  // Blocks until no other save of the target holds it. A folder that is not there leaves the
  // save unlocked: there is no file to guard, and the save's own write reports the folder.
  static std::expected<StoreLock, platform::IoError> take(const std::filesystem::path& lock_file);

  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qel::atomic::detail
