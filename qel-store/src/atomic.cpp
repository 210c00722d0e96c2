#include "qel/store/atomic.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "qel/platform/text.hpp"

namespace qel::atomic {
namespace {

// Saves of one target share one temp name, so two of them running at once (the responder and
// the joiner of one process save the roster close together) could interleave their writes into
// it and rename a mix. A fixed set of locks, picked by the target's path, keeps them apart.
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

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes, const platform::FileOps& ops) {
  const std::filesystem::path temp = temp_path(target);
  const std::lock_guard guard(lock_for(target));
  if (auto written = ops.write_file(temp, bytes); !written) {
    return written;
  }
  auto renamed = rename_with_retry(temp, target, ops);
  if (!renamed) {
    (void)ops.remove_file(temp);
  }
  return renamed;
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
