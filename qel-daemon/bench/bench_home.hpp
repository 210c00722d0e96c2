#pragma once

#include <string>
#include <utility>

#include "../../platform/tests/support/include/qel/testing/temp_dir.hpp"
#include "qel/platform/env.hpp"

namespace qel::bench {

// A home of the bench's own for as long as it lives, and no time server asked.
class BenchHome {
 public:
  explicit BenchHome(std::string prefix) : dir_(std::move(prefix)) {
    platform::set_env_var("QEL_HOME", dir_.path().string());
    platform::set_env_var("QEL_NTP_SERVER", "off");
  }

 private:
  qel::testing::TempDir dir_;
};

}  // namespace qel::bench
