#pragma once

#include <cstddef>
#include <string_view>

namespace qel::testing {

// How many times `needle` stands in `text`, overlapping ones included.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

}  // namespace qel::testing
