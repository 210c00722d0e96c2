#pragma once

// What this process holds, as Linux lists it under /proc/self.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

inline std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // A thread that ends while the folder is read leaves an entry with no name; it is not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    if (std::getline(in, name)) {
      names.push_back(name);
    }
  }
  return names;
}

inline std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) {
    n += t == name ? 1 : 0;
  }
  return n;
}

inline std::size_t thread_count() {
  return entries_in("/proc/self/task");
}

inline std::size_t open_fd_count() {
  return entries_in("/proc/self/fd");
}

}  // namespace qel::testing
