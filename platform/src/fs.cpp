#include "qel/platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "qel/platform/text.hpp"

namespace qel::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is seen; the destructor then does nothing.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_errno(errno));
}

}  // namespace

IoError IoError::from_errno(int code) {
  // The system's message for the code, as the category gives it (thread-safe, unlike strerror).
  return IoError{code, std::generic_category().message(code)};
}

IoError IoError::other(std::string message) {
  return IoError{0, std::move(message)};
}

std::string IoError::display() const {
  if (os_code == 0) {
    return text;
  }
  return text + " (os error " + std::to_string(os_code) + ")";
}

std::string IoError::debug() const {
  if (os_code == 0) {
    return "Other(" + debug_quote(text) + ")";
  }
  return "Os { code: " + std::to_string(os_code) + ", message: " + debug_quote(text) + " }";
}

std::optional<std::uint32_t> windows_error_code(const IoError& error) {
  switch (error.os_code) {
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    default:
      return std::nullopt;
  }
}

bool is_permission_denied(const IoError& error) {
  return error.os_code == EACCES || error.os_code == EPERM;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return last_error();
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (n == 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return last_error();
  }
  // A file left by someone else keeps its mode through O_TRUNC; store files hold seeds.
  if (::fchmod(fd.get(), 0600) != 0) {
    return last_error();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (n == 0) {
      return std::unexpected(IoError::other("failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    return last_error();
  }
  return {};
}

void sleep_ms(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const FileOps& real_file_ops() {
  static const FileOps ops{
      .read_file = [](const std::filesystem::path& p) { return read_file(p); },
      .write_file = [](const std::filesystem::path& p,
                       std::string_view b) { return write_file(p, b); },
      .rename_file = [](const std::filesystem::path& from,
                        const std::filesystem::path& to) { return rename_file(from, to); },
      .remove_file = [](const std::filesystem::path& p) { return remove_file(p); },
      .create_dirs = [](const std::filesystem::path& p) { return create_dirs(p); },
      .sleep_ms = [](std::uint32_t ms) { sleep_ms(ms); },
  };
  return ops;
}

}  // namespace qel::platform
