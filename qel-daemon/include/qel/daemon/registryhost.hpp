#pragma once

// The registry files of the registry folder, and re-key pruning: when a paired joiner introduced
// itself with a label and machine id that the subnet's registry document lists under other keys,
// those keys are tombstoned, announced, pruned from the document and logged in repair-evict.meta.
// This is awareness, not a block: the joiner's new key is recorded regardless.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/platform/fs.hpp"
#include "qel/platform/notice.hpp"
#include "qel/store/roster.hpp"

namespace qel::registryhost {

using platform::IoError;

inline constexpr std::uint32_t kRenameAttempts = 5;
inline constexpr std::uint32_t kFirstRenamePauseMs = 20;  // doubled after each failed rename

struct RekeyRecord {
  std::string label;
  std::string machine_id;
  std::string old_key;
  std::string new_key;
  bool operator==(const RekeyRecord&) const = default;
};

// Unix seconds of the system clock (not the pairing clock); 0 before 1970.
std::uint64_t system_unix_seconds();

// What record_joiner_in_registry reaches the outside world through. Tests replace members.
struct Seams {
  platform::FileOps files = platform::real_file_ops();
  std::function<std::uint64_t()> unix_now = system_unix_seconds;
  std::function<void(std::string_view)> notice = platform::write_notice;
};

// <identity folder>/registry
std::filesystem::path registry_dir();

// Tombstones, announces and prunes the joiner's older keys; `label` and `machine_id` are what the
// joiner's Hello introduced it with. Returns one record per pruned key,
// in the order they were found; empty when the document is missing or unreadable, when it lists
// no other key of the joiner's machine, or when the subnet name is not a safe file name. Never
// fails: file errors are swallowed. The roster is changed in memory only.
std::vector<RekeyRecord> record_joiner_in_registry(
    roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_key,
    std::string_view label, std::string_view machine_id, const std::filesystem::path& registry_dir);
std::vector<RekeyRecord> record_joiner_in_registry(
    roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_key,
    std::string_view label, std::string_view machine_id, const std::filesystem::path& registry_dir,
    const Seams& seams);

// A subnet name names exactly one file of the registry folder: not empty, no path separator,
// no NUL, not "." or "..", no drive prefix.
bool is_safe_subnet_name(std::string_view subnet);

// <registry folder>/<subnet>.json
std::filesystem::path registry_file_path(const std::filesystem::path& registry_dir,
                                         std::string_view subnet);
// <registry folder>/repair-evict.meta
std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir);

// The target with its extension replaced by "json.tmp" (tandrove.json.tmp, repair-evict.json.tmp):
// the fixed part of the temporary names, each write adding a part of its own.
std::filesystem::path temp_path(const std::filesystem::path& target);

// Writes a temporary file of this write's own and flushes it (a failure returns at once), then
// renames it over the target up to kRenameAttempts times with pauses of 20, 40, 80 and 160 ms,
// retrying every kind of error, and flushes the folder. After a final failure the temporary file
// is removed.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes,
                                          const platform::FileOps& ops = platform::real_file_ops());

// The two-line MACHINE_REKEYED notice of one pruned key.
std::string rekey_notice(std::string_view subnet, const RekeyRecord& record);

// The first n characters (code points) of a text.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace qel::registryhost
