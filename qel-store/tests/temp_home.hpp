#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "qel/platform/env.hpp"
#include "qel/platform/fs.hpp"

namespace qel::testing {

// A fresh folder per test, used as QEL_HOME and removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    platform::set_env_var("QEL_HOME", root_.string());
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path identity() const { return root_ / "identity"; }

  // Writes a file below the identity folder, creating it.
  std::filesystem::path put(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(identity());
    const auto path = identity() / name;
    if (!platform::write_file(path, text)) {
      throw std::runtime_error("cannot write " + path.string());
    }
    return path;
  }

  std::string read(const std::filesystem::path& path) const {
    auto text = platform::read_file(path);
    if (!text) {
      throw std::runtime_error("cannot read " + path.string());
    }
    return *text;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qel::testing
