#include "qel/store/atomic.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "qel/platform/text.hpp"

namespace qel::atomic {
namespace {

// Every save has a temporary file of its own, so saves need no lock to stay whole. Within one
// process they are still taken one at a time (the responder and the joiner of one process save
// the roster close together), so that an unreadable file is kept aside once and a save's check
// of the old file and its rename are not split by another save of the same file. A fixed set of
// locks, picked by the target's path, does that.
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

// The steps of write_atomic; the caller holds the target's lock.
std::expected<void, IoError> replace_locked(const std::filesystem::path& target,
                                            std::string_view bytes, const platform::FileOps& ops) {
  auto temp = write_temp(temp_path(target), bytes, ops);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  if (auto renamed = rename_with_retry(*temp, target, ops); !renamed) {
    (void)ops.remove_file(*temp);
    return renamed;
  }
  // The rename itself must reach the disk too, or a power cut can bring back the old entry.
  return ops.sync_dir(target.parent_path());
}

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
  const std::lock_guard guard(lock_for(target));
  return replace_locked(target, bytes, ops);
}

std::expected<void, IoError> replace_document(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const DocumentCheck& is_document,
                                              const platform::FileOps& ops) {
  const std::lock_guard guard(lock_for(target));
  const auto existing = ops.read_file(target);
  // A folder in the way is no file that failed to load: it stays, and the rename below fails.
  const bool unreadable = existing ? !is_document(*existing)
                                   : existing.error().kind != IoError::Kind::NotFound &&
                                         existing.error().os_code != EISDIR;
  if (unreadable) {
    // Gone in the meantime (another process replaced or removed it): nothing left to keep.
    if (auto kept = keep_unreadable(target, ops);
        !kept && kept.error().kind != IoError::Kind::NotFound) {
      return std::unexpected(kept.error());
    }
  }
  return replace_locked(target, bytes, ops);
}

std::expected<std::filesystem::path, IoError> keep_unreadable(
    const std::filesystem::path& target, const platform::FileOps& ops,
    const std::function<void(std::string_view)>& notice) {
  const std::string base =
      target.filename().string() + ".unreadable-" + std::to_string(unix_seconds_now());
  for (int n = 1;; ++n) {
    const std::filesystem::path kept =
        target.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    auto moved = ops.rename_no_replace(target, kept);
    if (moved) {
      notice("UNREADABLE_KEPT: " + target.string() +
             " could not be read and is being replaced; the old file is kept as " + kept.string() +
             "\n");
      return kept;
    }
    if (moved.error().kind != IoError::Kind::AlreadyExists || n >= kKeepNameAttempts) {
      return std::unexpected(moved.error());
    }
  }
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
