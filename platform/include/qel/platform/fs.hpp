#pragma once

// Files, folders, renames and short sleeps (POSIX), plus the seam through which tests and fault
// injection replace them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

struct IoError {
  // What went wrong, whatever the platform's code for it. An error read from the operating system
  // gets the kind of its code; the system's own failures name theirs.
  enum class Kind {
    NotFound,          // ENOENT
    PermissionDenied,  // EACCES, EPERM
    AlreadyExists,     // EEXIST
    Interrupted,       // EINTR: the call may simply be made again
    InvalidData,       // the bytes are not what they must be (too large, not a regular file, ...)
    WriteZero,         // a write accepted no bytes
    Other,
  };

  Kind kind = Kind::Other;
  int os_code = 0;   // errno, 0 when the failure has no operating-system code
  std::string text;  // the operating system's message, or the failure's own text

  static IoError from_errno(int code);
  static IoError other(std::string text);
  static IoError invalid_data(std::string text);
  // "failed to write whole buffer"
  static IoError write_zero();

  // "Permission denied (os error 13)"; the bare text when there is no code
  std::string display() const;
  // Os { code: 13, kind: PermissionDenied, message: "Permission denied" } /
  // Custom { kind: InvalidData, error: "..." }
  std::string debug() const;
};

// "NotFound", "PermissionDenied", ...
std::string_view kind_name(IoError::Kind kind);

// The one place that maps an errno to the Windows error code the store rules speak of:
// EACCES/EPERM → 5 (access denied), EBUSY/ETXTBSY → 32 (sharing violation), ENOENT → 2, ...
// nullopt when the error carries no code or the code has no counterpart.
std::optional<std::uint32_t> windows_error_code(const IoError& error);

// The "permission denied" kind, for errors with or without a code.
bool is_permission_denied(const IoError& error);

// Larger than any file this system keeps; a bigger one is refused unread.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;

// The whole content of a regular file. A FIFO or a device is refused without waiting on it, and so
// is a file above `limit` bytes, both as InvalidData; a folder is EISDIR.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t limit = kMaxReadBytes);
// Creates or truncates; the file is owner-only (0600); a symlink in its place is refused, never
// followed; no flush to stable storage. A write that cannot place every byte is an error.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates a file that must not exist yet (AlreadyExists otherwise; a symlink counts as existing),
// owner-only, writes every byte and flushes them to stable storage. When a step after the creation
// fails the partial file is removed again.
std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes);
// Replaces an existing target.
std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);
// Moves `from` to `to` only while nothing is at `to` (AlreadyExists otherwise).
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to);
// Flushes a folder's entries (a rename into it) to stable storage.
std::expected<void, IoError> sync_dir(const std::filesystem::path& path);
// Creates the folder and every missing ancestor, each owner-only (0700); an existing folder is no
// error and keeps its mode.
std::expected<void, IoError> create_dirs(const std::filesystem::path& path);
std::expected<void, IoError> remove_file(const std::filesystem::path& path);
void sleep_ms(std::uint32_t ms);

// The file operations the stores use, as one replaceable set. Tests swap single members (a
// rename that fails, a sleep that only records) and keep the rest real.
struct FileOps {
  std::function<std::expected<std::string, IoError>(const std::filesystem::path&)> read_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)>
      write_new_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&,
                                             const std::filesystem::path&)>
      rename_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&,
                                             const std::filesystem::path&)>
      rename_no_replace;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> sync_dir;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> remove_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> create_dirs;
  std::function<void(std::uint32_t)> sleep_ms;
};

// The set backed by the functions above.
const FileOps& real_file_ops();

}  // namespace qel::platform
