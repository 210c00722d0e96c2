#pragma once

// Whole-file replacement: write a temporary file of this save's own beside the target, flush it,
// rename it over the target (retrying renames that another process's open handle can make fail
// for a moment), then flush the folder. Two saves, in one process or in two, never share a
// temporary file, so whichever rename comes last leaves its own complete text. Saves of one
// target take turns through a lock file beside it, which also lets a save clear away the
// temporary files of saves that died half way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "qel/platform/fs.hpp"
#include "qel/platform/notice.hpp"

namespace qel::atomic {

using platform::IoError;

inline constexpr std::uint32_t kRenameAttempts = 10;
// Kept copies of unreadable files per target: enough to find what was lost, and a file that
// keeps getting corrupted cannot fill the disk with copies of the seeds.
inline constexpr std::size_t kKeptCopies = 5;

// The target with ".tmp" appended to its final component ("epoch.tmp" when there is none): the
// fixed part of every temporary name of that target.
std::filesystem::path temp_path(const std::filesystem::path& target);

// The lock file of a target: temp_path with ".lock" in place of ".tmp" (subnet.json.lock). It is
// created on the first save and never removed, so every process locks the same file.
std::filesystem::path lock_path(const std::filesystem::path& target);

// `base` followed by "-" and 12 random hex digits (subnet.json.tmp-3f09a1c4be27).
std::filesystem::path fresh_temp_path(const std::filesystem::path& base);

// Writes the bytes into a new file named fresh_temp_path(base) and flushes it; a name that
// exists already (a leftover, or a name someone placed there) is never opened, another is
// drawn. Returns the file's path. On failure nothing of this call is left behind.
std::expected<std::filesystem::path, IoError> write_temp(const std::filesystem::path& base,
                                                         std::string_view bytes,
                                                         const platform::FileOps& ops);

// On success the target holds exactly the bytes, on stable storage. A failed temp write leaves
// the target untouched; a rename that finally fails returns the rename error; either way the
// save's temporary file is removed. A failed flush of the folder after the rename is returned
// as well, although the target already holds the new bytes. Saves of one target are serialised
// across threads and processes (lock_path), and each first removes the temporary files that
// saves killed before their rename left behind.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes);
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes, const platform::FileOps& ops);

// Tells whether a text is a valid document of the file being replaced.
using DocumentCheck = std::function<bool(std::string_view text)>;

// write_atomic, but an old target that can never load is kept beside it first: a file read whole
// that is no document, or a path that is no regular file (a FIFO, a device, a link to one, a link
// loop) or too large to read. Any other failure to read it (no descriptors left, access denied,
// an I/O error) fails the save with that error and moves nothing, and a folder in the way stays
// and fails the rename.
//
// The copy is made only after the new text is written and flushed, and the target is never
// absent: a file that was read is kept as a copy of what was read and the rename replaces it; a
// path that cannot be read is moved aside just before the rename and put back when it fails. A
// failed save takes its copy away again; a save that succeeds tells the operator on standard
// error and leaves at most kKeptCopies copies of the target.
std::expected<void, IoError> replace_document(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const DocumentCheck& is_document,
                                              const platform::FileOps& ops);

// Moves the target to "<name>.unreadable-<unix seconds>" beside it ("-2", "-3", ... appended past
// the highest number that second already has; nothing is ever overwritten), narrows it to
// owner-only, tells the operator on standard error (through `notice`) and removes all but the
// kKeptCopies newest kept copies. Returns the new path.
std::expected<std::filesystem::path, IoError> keep_unreadable(
    const std::filesystem::path& target, const platform::FileOps& ops,
    const std::function<void(std::string_view)>& notice = platform::write_notice);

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
