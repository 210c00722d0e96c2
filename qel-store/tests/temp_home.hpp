#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "qel/platform/env.hpp"
#include "qel/platform/fs.hpp"
#include "qel/testing/temp_dir.hpp"

namespace qel::testing {

// A fresh folder per test, used as QEL_HOME and removed afterwards.
class TempHome {
 public:
  TempHome() { platform::set_env_var("QEL_HOME", root().string()); }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path identity() const { return root() / "identity"; }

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
  TempDir dir_{"qel-store"};
};

}  // namespace qel::testing
