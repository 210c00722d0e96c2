#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace qel::testing {

// Standard error sent to a file for as long as the value lives (or until restore), readable while
// it is written: notices of threads the test does not control are read back from it.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
      throw std::system_error(errno, std::generic_category(), "open " + path_.string());
    }
    saved_ = ::dup(STDERR_FILENO);
    const int moved = saved_ < 0 ? -1 : ::dup2(file, STDERR_FILENO);
    const int error = errno;
    ::close(file);
    if (moved < 0) {
      if (saved_ >= 0) {
        ::close(saved_);
      }
      throw std::system_error(error, std::generic_category(), "redirect standard error");
    }
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() { restore(); }

  // Puts standard error back; with `pass_on`, what the file holds is written there too, so that
  // nothing of the run (a sanitizer report, say) is lost.
  void restore(bool pass_on = false) {
    if (saved_ < 0) {
      return;
    }
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (pass_on) {
      const std::string captured = text();
      std::fwrite(captured.data(), 1, captured.size(), stderr);
      std::fflush(stderr);
    }
  }

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace qel::testing
