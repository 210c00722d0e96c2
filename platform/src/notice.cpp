#include "qel/platform/notice.hpp"

#include <cstdio>

namespace qel::platform {

void write_notice(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qel::platform
