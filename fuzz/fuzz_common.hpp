#pragma once

// What every fuzz target shares: the check that stops the run on a broken property, the input as
// text, and an in-memory file set for the store round trips (no disk writes per input).

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/platform/fs.hpp"

namespace qel::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property broken: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Files by path, in memory. Every operation succeeds unless the path is missing (or, for the
// operations that never replace, present). The operations
// refer to this object, which must outlive them.
class MemFiles {
 public:
  MemFiles() = default;
  MemFiles(const MemFiles&) = delete;
  MemFiles& operator=(const MemFiles&) = delete;

  void put(const std::filesystem::path& path, std::string text) {
    files_[path.string()] = std::move(text);
  }
  const std::string* get(const std::filesystem::path& path) const {
    const auto it = files_.find(path.string());
    return it == files_.end() ? nullptr : &it->second;
  }

  // Every path that holds a file, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [path, text] : files_) {
      out.push_back(path);
    }
    return out;
  }

  platform::FileOps ops() {
    auto* files = &files_;
    platform::FileOps ops;
    ops.read_file =
        [files](const std::filesystem::path& p) -> std::expected<std::string, platform::IoError> {
      const auto it = files->find(p.string());
      if (it == files->end()) {
        return std::unexpected(platform::IoError::from_errno(ENOENT));
      }
      return it->second;
    };
    ops.write_new_file = [files](const std::filesystem::path& p,
                                 std::string_view bytes) -> std::expected<void, platform::IoError> {
      if (!files->emplace(p.string(), std::string(bytes)).second) {
        return std::unexpected(platform::IoError::from_errno(EEXIST));
      }
      return {};
    };
    ops.rename_file =
        [files](const std::filesystem::path& from,
                const std::filesystem::path& to) -> std::expected<void, platform::IoError> {
      const auto it = files->find(from.string());
      if (it == files->end()) {
        return std::unexpected(platform::IoError::from_errno(ENOENT));
      }
      std::string text = std::move(it->second);
      files->erase(it);
      (*files)[to.string()] = std::move(text);
      return {};
    };
    ops.rename_no_replace =
        [files](const std::filesystem::path& from,
                const std::filesystem::path& to) -> std::expected<void, platform::IoError> {
      const auto it = files->find(from.string());
      if (it == files->end()) {
        return std::unexpected(platform::IoError::from_errno(ENOENT));
      }
      if (files->count(to.string()) != 0) {
        return std::unexpected(platform::IoError::from_errno(EEXIST));
      }
      std::string text = std::move(it->second);
      files->erase(it);
      (*files)[to.string()] = std::move(text);
      return {};
    };
    ops.sync_dir = [](const std::filesystem::path&) -> std::expected<void, platform::IoError> {
      return {};
    };
    ops.remove_file =
        [files](const std::filesystem::path& p) -> std::expected<void, platform::IoError> {
      if (files->erase(p.string()) == 0) {
        return std::unexpected(platform::IoError::from_errno(ENOENT));
      }
      return {};
    };
    ops.create_dirs = [](const std::filesystem::path&) -> std::expected<void, platform::IoError> {
      return {};
    };
    ops.sleep_ms = [](std::uint32_t) {};
    return ops;
  }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace qel::fuzz

#define QEL_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::qel::fuzz::fail(#cond, __FILE__, __LINE__))

// Defines the target's body as qel_fuzz_<name>, and under libFuzzer also the entry point.
#ifdef QEL_FUZZ_LIBFUZZER
#define QEL_FUZZ_TARGET(name)                                                          \
  void qel_fuzz_##name(std::span<const std::uint8_t> data);                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) { \
    qel_fuzz_##name(std::span<const std::uint8_t>(bytes, size));                       \
    return 0;                                                                          \
  }                                                                                    \
  void qel_fuzz_##name(std::span<const std::uint8_t> data)
#else
#define QEL_FUZZ_TARGET(name) void qel_fuzz_##name(std::span<const std::uint8_t> data)
#endif
