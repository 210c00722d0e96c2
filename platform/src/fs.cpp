/*
 * Implements the platform file layer on POSIX calls. Each operation holds its descriptor in the Fd
 * guard, so an early return still closes it, and reports failures as IoError values built from
 * errno, whose kind comes from kind_of_errno and whose text comes from the generic category.
 * Writes go through write_all, which keeps going over partial and interrupted writes. New files
 * and folders are forced to owner-only modes whatever the umask, and write_new_file flushes its
 * data before returning so that a later rename can rely on it. real_file_ops bundles these
 * functions into the replaceable FileOps set.
 */
#include "qel/platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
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

// Owns one descriptor; a negative value means none, so a failed open can be wrapped directly and
// tested through get().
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
    // Set to -1 whatever close returns, so the destructor never closes that number a second time.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Must run right after the failing call, before anything else can change errno.
std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_errno(errno));
}

// Only these codes get a kind of their own; every other code, ENOSPC or EISDIR for example,
// becomes Other.
IoError::Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return IoError::Kind::PermissionDenied;
    case EEXIST:
      return IoError::Kind::AlreadyExists;
    case EINTR:
      return IoError::Kind::Interrupted;
    default:
      return IoError::Kind::Other;
  }
}

// Writing 10 bytes where the first call takes 3 continues at offset 3; EINTR repeats the same
// call; a call that accepts 0 bytes would loop forever, so it becomes WriteZero. An empty view
// writes nothing and succeeds.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// stat follows symlinks, so a link to a folder counts as a folder; any stat failure counts as not
// a folder.
bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

IoError IoError::from_errno(int code) {
  // The system's message for the code, as the category gives it (thread-safe, unlike strerror).
  return IoError{kind_of_errno(code), code, std::generic_category().message(code)};
}

IoError IoError::other(std::string message) {
  return IoError{Kind::Other, 0, std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{Kind::InvalidData, 0, std::move(message)};
}

IoError IoError::write_zero() {
  return IoError{Kind::WriteZero, 0, "failed to write whole buffer"};
}

std::string IoError::display() const {
  if (os_code == 0) {
    return text;
  }
  return text + " (os error " + std::to_string(os_code) + ")";
}

std::string IoError::debug() const {
  if (os_code == 0) {
    return "Custom { kind: " + std::string(kind_name(kind)) + ", error: " + debug_quote(text) +
           " }";
  }
  return "Os { code: " + std::to_string(os_code) + ", kind: " + std::string(kind_name(kind)) +
         ", message: " + debug_quote(text) + " }";
}

std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound:
      return "NotFound";
    case IoError::Kind::PermissionDenied:
      return "PermissionDenied";
    case IoError::Kind::AlreadyExists:
      return "AlreadyExists";
    case IoError::Kind::Interrupted:
      return "Interrupted";
    case IoError::Kind::InvalidData:
      return "InvalidData";
    case IoError::Kind::WriteZero:
      return "WriteZero";
    case IoError::Kind::Other:
      return "Other";
  }
  return "Other";
}

// Matches on os_code alone, so errors from other(), invalid_data() or write_zero(), whose code is
// 0, always give nullopt.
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

// Checks the kind, not the code, so an error made with that kind but no errno counts too.
bool is_permission_denied(const IoError& error) {
  return error.kind == IoError::Kind::PermissionDenied;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t limit) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return last_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return last_error();
  }
  // Tested before the regular-file check so that a folder reports EISDIR rather than InvalidData.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::invalid_data("not a regular file"));
  }
  // The fstat size is checked before any read or reserve; with the default 64 MiB limit, a file of
  // 64 MiB plus one byte fails here.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(
        IoError::invalid_data("file too large: " + std::to_string(st.st_size) + " bytes"));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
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
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      // Checked before appending, so out never exceeds limit; a file that was 10 bytes at fstat
      // and has since grown to limit + 1 fails here.
      return std::unexpected(
          IoError::invalid_data("file too large: more than " + std::to_string(limit) + " bytes"));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file before any byte is written, so a later failure leaves it
  // short or empty.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return last_error();
  }
  // A file left by someone else keeps its mode through O_TRUNC; store files hold seeds.
  if (::fchmod(fd.get(), 0600) != 0) {
    return last_error();
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  // Closing explicitly brings out a close error, which the Fd destructor would discard.
  if (fd.close() != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // O_EXCL with O_CREAT makes the existence check and the creation one step, so two writers cannot
  // both create the file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return last_error();
  }
  // From here on the file is ours: a failure takes it away again.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    (void)::unlink(path.c_str());
    return std::unexpected(std::move(error));
  };
  // The umask may have taken bits off 0600; the owner must still read and write it.
  if (::fchmod(fd.get(), 0600) != 0) {
    // errno is read here, as the argument is built, before the unlink inside fail can change it.
    return fail(IoError::from_errno(errno));
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return fail(written.error());
  }
  // Without this a rename over the old file can survive a power cut while the new bytes do not,
  // leaving an empty file where the seeds were.
  if (::fdatasync(fd.get()) != 0) {
    return fail(IoError::from_errno(errno));
  }
  // A failing close is handled like any earlier step: the file is removed and the error returned.
  if (fd.close() != 0) {
    return fail(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  // rename replaces an existing target in one step; across file systems it fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // EINVAL means the file system does not support the flag and ENOSYS means the kernel lacks
  // renameat2; any other error, EEXIST included, is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) {
    return last_error();
  }
  // A file system without the flag: a hard link cannot replace anything either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    // link fails with EEXIST when the target exists, which gives the same AlreadyExists result as
    // the flag.
    return last_error();
  }
  // After the link the file has both names; removing the old one completes the move.
  if (::unlink(from.c_str()) != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> sync_dir(const std::filesystem::path& path) {
  // An empty path, as parent_path() gives for a bare file name, means the current folder.
  const std::filesystem::path dir = path.empty() ? std::filesystem::path(".") : path;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return last_error();
  }
  if (::fsync(fd.get()) != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> create_dirs(const std::filesystem::path& path) {
  // prefix grows by one element per step: for /a/b it is /, then /a, then /a/b, and each missing
  // one is made in that order.
  std::filesystem::path prefix;
  for (const auto& part : path) {
    if (part.empty()) {
      continue;  // the empty element after a trailing separator
    }
    prefix /= part;
    // The root is never created or changed; a folder that already exists is skipped without a
    // chmod.
    if (prefix == prefix.root_path() || is_folder(prefix)) {
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      // Another process may have made it a moment ago; anything else in the way is an error.
      if (errno == EEXIST && is_folder(prefix)) {
        continue;
      }
      return last_error();
    }
    // Owner-only whatever the umask: the identity folder holds the seeds.
    if (::chmod(prefix.c_str(), 0700) != 0) {
      return last_error();
    }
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
  // Built once, on first call, as a function-local static; the lambdas wrap the free functions
  // because read_file's default limit cannot pass through a function pointer.
  static const FileOps ops{
      .read_file = [](const std::filesystem::path& p) { return read_file(p); },
      .write_new_file = [](const std::filesystem::path& p,
                           std::string_view b) { return write_new_file(p, b); },
      .rename_file = [](const std::filesystem::path& from,
                        const std::filesystem::path& to) { return rename_file(from, to); },
      .rename_no_replace =
          [](const std::filesystem::path& from, const std::filesystem::path& to) {
            return rename_no_replace(from, to);
          },
      .sync_dir = [](const std::filesystem::path& p) { return sync_dir(p); },
      .remove_file = [](const std::filesystem::path& p) { return remove_file(p); },
      .create_dirs = [](const std::filesystem::path& p) { return create_dirs(p); },
      .sleep_ms = [](std::uint32_t ms) { sleep_ms(ms); },
  };
  return ops;
}

}  // namespace qel::platform
