#pragma once

// What this process holds, as Linux lists it under /proc/self.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qel/testing/eventually.hpp"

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

// Whether no thread of that name is listed, allowing for the kernel's last moment: a joined
// thread can still be listed briefly after pthread_join returns (the join wakes when the thread
// leaves user space, before the kernel removes its entry). A thread that is never joined stays.
inline bool threads_gone(std::string_view name,
                         std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  return eventually([&] { return threads_named(name) == 0; }, limit);
}

inline std::size_t thread_count() {
  return entries_in("/proc/self/task");
}

inline std::size_t open_fd_count() {
  return entries_in("/proc/self/fd");
}

}  // namespace qel::testing
