#pragma once

// Files, folders, renames and short sleeps (POSIX), plus the seam through which tests and fault
// injection replace them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

struct IoError {
  int os_code = 0;   // errno, 0 when the failure has no operating-system code
  std::string text;  // the operating system's message, or the failure's own text

  static IoError from_errno(int code);
  static IoError other(std::string text);

  // "Permission denied (os error 13)"; the bare text when there is no code
  std::string display() const;
  // Os { code: 13, message: "Permission denied" } / Other("...")
  std::string debug() const;
};

// The one place that maps an errno to the Windows error code the store rules speak of:
// EACCES/EPERM → 5 (access denied), EBUSY/ETXTBSY → 32 (sharing violation), ENOENT → 2, ...
// nullopt when the error carries no code or the code has no counterpart.
std::optional<std::uint32_t> windows_error_code(const IoError& error);

// The "permission denied" kind, for errors with or without a code.
bool is_permission_denied(const IoError& error);

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// Creates or truncates; the file is owner-only (0600); no flush to stable storage. A write that
// cannot place every byte is an error.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces an existing target.
std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);
// Creates the folder and every missing ancestor; an existing folder is no error.
std::expected<void, IoError> create_dirs(const std::filesystem::path& path);
std::expected<void, IoError> remove_file(const std::filesystem::path& path);
void sleep_ms(std::uint32_t ms);

// The file operations the stores use, as one replaceable set. Tests swap single members (a
// rename that fails, a sleep that only records) and keep the rest real.
struct FileOps {
  std::function<std::expected<std::string, IoError>(const std::filesystem::path&)> read_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)>
      write_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&,
                                             const std::filesystem::path&)>
      rename_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> remove_file;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> create_dirs;
  std::function<void(std::uint32_t)> sleep_ms;
};

// The set backed by the functions above.
const FileOps& real_file_ops();

}  // namespace qel::platform
