#include "qel/store/atomic.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/platform/notice.hpp"
#include "qel/platform/text.hpp"
#include "store_lock.hpp"

namespace qel::atomic {
namespace {

// Every save has a temporary file of its own, so saves need no lock to stay whole. They still
// take turns, so that an unreadable file is kept aside once, a save's look at the old file and
// its rename are not split by another save, and a save may remove temporary files no live save
// is writing. The lock file does that across processes; this fixed set of locks, picked by the
// target's path, first lines up the threads of one process, so that they queue here instead of
// each holding a descriptor of the lock file while it waits.
std::mutex& lock_for(const std::filesystem::path& target) {
  static std::array<std::mutex, 64> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(target, ec);
  if (ec) {
    key = target;
  }
  const std::size_t slot = std::hash<std::string>{}(key.lexically_normal().string()) % locks.size();
  return locks[slot];
}

// Drawn fresh from the kernel each time: processes forked from one parent must not draw the same
// names in step.
std::string random_hex12() {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // No random source: the name still differs per process and call; O_EXCL keeps it safe.
      static std::atomic<std::uint64_t> counter{0};
      const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 24) ^ ++counter;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return platform::to_hex(bytes);
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A fresh name is drawn again only when one is taken; so many taken names mean something is
// filling the folder on purpose.
constexpr int kTempNameAttempts = 16;
constexpr int kKeepNameAttempts = 1000;
constexpr std::size_t kTempSuffixDigits = 12;

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The names in the target's folder that start with `prefix`, without it; empty when the folder
// cannot be listed (the save itself then reports why).
std::vector<std::string> sibling_suffixes(const std::filesystem::path& target,
                                          std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_of(target), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) {
      out.push_back(name.substr(prefix.size()));
    }
  }
  return out;
}

bool all_of_class(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// A save that died between writing its temporary file and renaming it left a full copy of the
// store behind, seeds included. The caller holds the target's lock, which every live save of the
// target holds while its temporary file exists, so each such file found now is a dead save's.
// Only names this system draws for this target are touched; a removal that fails is left for the
// next save.
void remove_dead_temps(const std::filesystem::path& target, const platform::FileOps& ops) {
  const std::filesystem::path base = temp_path(target);
  if (base.filename().string() != target.filename().string() + ".tmp") {
    return;  // a shared fallback name ("epoch.tmp"): its files may be another target's
  }
  const std::string prefix = base.filename().string() + "-";
  for (const std::string& suffix : sibling_suffixes(target, prefix)) {
    if (suffix.size() == kTempSuffixDigits && all_of_class(suffix, "0123456789abcdef")) {
      (void)ops.remove_file(target.parent_path() / (prefix + suffix));
    }
  }
}

struct KeptName {
  std::uint64_t seconds = 0;
  std::uint64_t number = 1;  // 1 for the bare name, n for "-n"

  auto operator<=>(const KeptName&) const = default;
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!all_of_class(text, "0123456789") || text.size() > 19) {
    return std::nullopt;
  }
  return std::stoull(std::string(text));
}

// "<seconds>" or "<seconds>-<n>", the part after "<name>.unreadable-".
std::optional<KeptName> parse_kept(std::string_view suffix) {
  const auto dash = suffix.find('-');
  const auto seconds = parse_decimal(suffix.substr(0, dash));
  if (!seconds) {
    return std::nullopt;
  }
  if (dash == std::string_view::npos) {
    return KeptName{*seconds, 1};
  }
  const auto number = parse_decimal(suffix.substr(dash + 1));
  if (!number || *number < 2) {
    return std::nullopt;
  }
  return KeptName{*seconds, *number};
}

std::string kept_prefix(const std::filesystem::path& target) {
  return target.filename().string() + ".unreadable-";
}

std::filesystem::path kept_path(const std::filesystem::path& target, const KeptName& name) {
  std::string text = kept_prefix(target) + std::to_string(name.seconds);
  if (name.number > 1) {
    text += "-" + std::to_string(name.number);
  }
  return target.parent_path() / text;
}

// Places the old file under the first kept name of this second past every one already taken
// (one look at the folder, not a probe per taken name), drawing the next while `place` finds a
// name taken by someone else meanwhile.
std::expected<std::filesystem::path, IoError> keep_under_new_name(
    const std::filesystem::path& target,
    const std::function<std::expected<void, IoError>(const std::filesystem::path&)>& place) {
  KeptName name{unix_seconds_now(), 1};
  for (const std::string& suffix : sibling_suffixes(target, kept_prefix(target))) {
    if (const auto taken = parse_kept(suffix); taken && taken->seconds == name.seconds) {
      name.number = std::max(name.number, taken->number + 1);
    }
  }
  for (int attempt = 1;; ++attempt, ++name.number) {
    const std::filesystem::path kept = kept_path(target, name);
    auto placed = place(kept);
    if (placed) {
      return kept;
    }
    if (placed.error().kind != IoError::Kind::AlreadyExists || attempt >= kKeepNameAttempts) {
      return std::unexpected(placed.error());
    }
  }
}

// Removes all but the newest kKeptCopies kept copies of the target.
void prune_kept(const std::filesystem::path& target, const platform::FileOps& ops) {
  std::vector<KeptName> names;
  for (const std::string& suffix : sibling_suffixes(target, kept_prefix(target))) {
    if (const auto name = parse_kept(suffix)) {
      names.push_back(*name);
    }
  }
  if (names.size() <= kKeptCopies) {
    return;
  }
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + kKeptCopies < names.size(); ++i) {
    (void)ops.remove_file(kept_path(target, names[i]));
  }
}

void tell_kept(const std::filesystem::path& target, const std::filesystem::path& kept,
               const std::function<void(std::string_view)>& notice) {
  // The folder comes from the environment, a registry file's name from a subnet's name.
  notice("UNREADABLE_KEPT: " + platform::notice_text(target.string()) +
         " could not be read and is being replaced; the old file is kept as " +
         platform::notice_text(kept.string()) + "\n");
}

// What a save found at its target, and so what it keeps before replacing it.
struct OldFile {
  enum class Kind {
    Replaceable,  // absent, a document, or a folder (which the rename then fails on)
    Unparsed,     // read whole, no document: kept as a copy of `text`
    NotRegular,   // never readable as a document: moved aside
  };
  Kind kind = Kind::Replaceable;
  std::string text;
};

std::expected<OldFile, IoError> look_at(const std::filesystem::path& target,
                                        const DocumentCheck& is_document,
                                        const platform::FileOps& ops) {
  auto existing = ops.read_file(target);
  if (existing) {
    if (is_document(*existing)) {
      return OldFile{};
    }
    return OldFile{OldFile::Kind::Unparsed, std::move(*existing)};
  }
  const IoError& error = existing.error();
  if (error.kind == IoError::Kind::NotFound || error.os_code == EISDIR) {
    return OldFile{};
  }
  // Not a regular file, too large to read, or a link that leads round in a loop: properties of
  // what is there, which no retry changes.
  if (error.kind == IoError::Kind::InvalidData || error.os_code == ELOOP) {
    return OldFile{OldFile::Kind::NotRegular, {}};
  }
  // Out of descriptors or memory, access denied, an I/O error: the file may be a good store that
  // could not be read this time, and moving it aside would lose the store for every later load.
  return std::unexpected(error);
}

// A moved file keeps its mode; a copy of the seeds must not be readable by others. A link has no
// mode of its own, and a node that is not ours cannot be narrowed; both stay as they are.
void narrow_kept(const std::filesystem::path& kept) {
  (void)::fchmodat(AT_FDCWD, kept.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

// The steps after the temporary file is written: keep the old file, rename, flush the folder.
// On a failure the target is left as it was, and the temporary file and the kept copy are gone.
std::expected<void, IoError> keep_and_rename(const std::filesystem::path& target,
                                             const std::filesystem::path& temp, const OldFile& old,
                                             const platform::FileOps& ops) {
  std::optional<std::filesystem::path> kept;
  if (old.kind == OldFile::Kind::Unparsed) {
    auto copied = keep_under_new_name(
        target, [&](const std::filesystem::path& p) { return ops.write_new_file(p, old.text); });
    if (!copied) {
      (void)ops.remove_file(temp);
      return std::unexpected(copied.error());
    }
    kept = std::move(*copied);
  } else if (old.kind == OldFile::Kind::NotRegular) {
    // Moved, since it cannot be read to be copied. Between this move and the rename the target
    // is absent, which loads as the empty store just as the file did.
    auto moved = keep_under_new_name(
        target, [&](const std::filesystem::path& p) { return ops.rename_no_replace(target, p); });
    if (moved) {
      kept = std::move(*moved);
      narrow_kept(*kept);
    } else if (moved.error().kind != IoError::Kind::NotFound) {
      (void)ops.remove_file(temp);
      return std::unexpected(moved.error());
    }
    // Gone in the meantime (removed or replaced by a save that did not lock): nothing to keep.
  }

  if (auto renamed = rename_with_retry(temp, target, ops); !renamed) {
    (void)ops.remove_file(temp);
    if (kept && old.kind == OldFile::Kind::Unparsed) {
      (void)ops.remove_file(*kept);  // the target still holds what it copies
    } else if (kept) {
      (void)ops.rename_no_replace(*kept, target);
    }
    return renamed;
  }
  if (kept) {
    tell_kept(target, *kept, platform::write_notice);
    prune_kept(target, ops);
  }
  // The rename itself must reach the disk too, or a power cut can bring back the old entry.
  return ops.sync_dir(target.parent_path());
}

// Holds both locks of a target for the length of one save.
class SaveTurn {
 public:
  static std::expected<SaveTurn, IoError> take(const std::filesystem::path& target) {
    std::unique_lock in_process(lock_for(target));
    auto across = detail::StoreLock::take(lock_path(target));
    if (!across) {
      return std::unexpected(across.error());
    }
    return SaveTurn(std::move(in_process), std::move(*across));
  }

 private:
  SaveTurn(std::unique_lock<std::mutex> in_process, detail::StoreLock across)
      : in_process_(std::move(in_process)), across_(std::move(across)) {}

  // Released in reverse order: the file first, so a waiting thread finds it free.
  std::unique_lock<std::mutex> in_process_;
  detail::StoreLock across_;
};

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == "..") {
    return target / "epoch.tmp";
  }
  if (!platform::is_valid_utf8(text)) {
    return target.parent_path() / "epoch.tmp";
  }
  return target.parent_path() / (text + ".tmp");
}

std::filesystem::path lock_path(const std::filesystem::path& target) {
  std::string text = temp_path(target).string();
  text.resize(text.size() - std::string_view(".tmp").size());
  return text + ".lock";
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes) {
  return write_atomic(target, bytes, platform::real_file_ops());
}

std::filesystem::path fresh_temp_path(const std::filesystem::path& base) {
  std::filesystem::path out = base;
  out += "-" + random_hex12();
  return out;
}

std::expected<std::filesystem::path, IoError> write_temp(const std::filesystem::path& base,
                                                         std::string_view bytes,
                                                         const platform::FileOps& ops) {
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path temp = fresh_temp_path(base);
    auto written = ops.write_new_file(temp, bytes);
    if (written) {
      return temp;
    }
    if (written.error().kind == IoError::Kind::AlreadyExists) {
      if (attempt < kTempNameAttempts) {
        continue;  // not ours: leave it and draw another name
      }
      return std::unexpected(written.error());
    }
    // Whatever a failed write placed there is this save's own.
    (void)ops.remove_file(temp);
    return std::unexpected(written.error());
  }
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes, const platform::FileOps& ops) {
  auto turn = SaveTurn::take(target);
  if (!turn) {
    return std::unexpected(turn.error());
  }
  remove_dead_temps(target, ops);
  auto temp = write_temp(temp_path(target), bytes, ops);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  return keep_and_rename(target, *temp, OldFile{}, ops);
}

std::expected<void, IoError> replace_document(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const DocumentCheck& is_document,
                                              const platform::FileOps& ops) {
  auto turn = SaveTurn::take(target);
  if (!turn) {
    return std::unexpected(turn.error());
  }
  remove_dead_temps(target, ops);
  auto old = look_at(target, is_document, ops);
  if (!old) {
    return std::unexpected(old.error());
  }
  auto temp = write_temp(temp_path(target), bytes, ops);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  return keep_and_rename(target, *temp, *old, ops);
}

std::expected<std::filesystem::path, IoError> keep_unreadable(
    const std::filesystem::path& target, const platform::FileOps& ops,
    const std::function<void(std::string_view)>& notice) {
  auto kept = keep_under_new_name(
      target, [&](const std::filesystem::path& p) { return ops.rename_no_replace(target, p); });
  if (!kept) {
    return kept;
  }
  narrow_kept(*kept);
  tell_kept(target, *kept, notice);
  prune_kept(target, ops);
  return kept;
}

std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  return rename_with_retry(from, to, platform::real_file_ops());
}

std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                               const std::filesystem::path& to,
                                               const platform::FileOps& ops) {
  return retry(
      kRenameAttempts, [&] { return ops.rename_file(from, to); }, rename_backoff, ops.sleep_ms);
}

std::expected<void, IoError> retry(std::uint32_t limit,
                                   const std::function<std::expected<void, IoError>()>& op,
                                   const std::function<std::uint32_t(std::uint32_t)>& backoff,
                                   const std::function<void(std::uint32_t)>& sleep) {
  std::uint32_t failures = 0;
  for (;;) {
    auto result = op();
    if (result) {
      return result;
    }
    ++failures;
    if (failures >= limit || !is_retryable_rename_error(result.error())) {
      return result;
    }
    sleep(backoff(failures));
  }
}

std::expected<void, IoError> retry(std::uint32_t limit,
                                   const std::function<std::expected<void, IoError>()>& op,
                                   const std::function<std::uint32_t(std::uint32_t)>& backoff) {
  return retry(limit, op, backoff, [](std::uint32_t ms) { platform::sleep_ms(ms); });
}

std::uint32_t rename_backoff(std::uint32_t attempt) {
  // Saturating, so a huge attempt number cannot wrap to a short pause.
  return attempt >= 25 ? 50 : std::min<std::uint32_t>(2 * attempt, 50);
}

bool is_retryable_rename_error(const IoError& error) {
  if (const auto code = platform::windows_error_code(error)) {
    return *code == 5 || *code == 32;
  }
  return platform::is_permission_denied(error);
}

}  // namespace qel::atomic
