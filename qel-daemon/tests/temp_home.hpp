#pragma once

// A fresh temporary folder per test, used as QEL_HOME for the test's process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "qel/testing/temp_dir.hpp"

namespace qel::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("qel-daemon");
    root_ = dir_->path();
    home_ = root_ / "home";
    ::setenv("QEL_HOME", home_.c_str(), 1);
    ::setenv("QEL_NTP_SERVER", "off", 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_HOME");
    dir_.reset();
  }

  static void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
  std::filesystem::path home_;

 private:
  std::optional<TempDir> dir_;
};

// A temporary home with an empty registry folder beside it, `dir_`.
class RegistryHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir_ = root_ / "registry";
    std::filesystem::create_directories(dir_);
  }

  std::filesystem::path dir_;
};

}  // namespace qel::testing
