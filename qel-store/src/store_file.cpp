#include "store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::store_file {

platform::IoError at_path(platform::IoError error, const std::filesystem::path& path) {
  error.text = path.string() + ": " + error.text;
  return error;
}

std::expected<void, platform::IoError> narrow_folder(const std::filesystem::path& folder) {
  // Through one descriptor, so the folder looked at is the folder changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return {};  // the save's own write reports the missing folder
    }
    return std::unexpected(platform::IoError::from_errno(errno));
  }
  std::expected<void, platform::IoError> result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(platform::IoError::from_errno(errno));
  } else if (st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
             ::fchmod(fd, st.st_mode & S_IRWXU) != 0) {
    result = std::unexpected(platform::IoError::from_errno(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace qel::store_file
