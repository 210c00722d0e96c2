#pragma once

// Whole-file replacement: write "<name>.tmp" beside the target, then rename it over the target,
// retrying renames that another process's open handle can make fail for a moment.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "qel/platform/fs.hpp"

namespace qel::atomic {

using platform::IoError;

inline constexpr std::uint32_t kRenameAttempts = 10;

// The target with ".tmp" appended to its final component ("epoch.tmp" when there is none).
std::filesystem::path temp_path(const std::filesystem::path& target);

// On success the target holds exactly the bytes. A failed temp write leaves the target
// untouched; a rename that finally fails removes the temp file and returns the rename error.
// Saves of one target within this process are serialised, so their shared temp file is never
// written by two at once.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes);
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes, const platform::FileOps& ops);

// retry(kRenameAttempts, rename, rename_backoff).
std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                               const std::filesystem::path& to);
std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                               const std::filesystem::path& to,
                                               const platform::FileOps& ops);

// Runs op until it succeeds, its error is not retryable, or it has failed `limit` times; sleeps
// backoff(failures) between tries. Returns the last error.
std::expected<void, IoError> retry(std::uint32_t limit,
                                   const std::function<std::expected<void, IoError>()>& op,
                                   const std::function<std::uint32_t(std::uint32_t)>& backoff,
                                   const std::function<void(std::uint32_t)>& sleep);
std::expected<void, IoError> retry(std::uint32_t limit,
                                   const std::function<std::expected<void, IoError>()>& op,
                                   const std::function<std::uint32_t(std::uint32_t)>& backoff);

// min(2 * attempt, 50) milliseconds.
std::uint32_t rename_backoff(std::uint32_t attempt);

// With a code: exactly access denied (5) and sharing violation (32). Without: the
// permission-denied kind.
bool is_retryable_rename_error(const IoError& error);

}  // namespace qel::atomic
