#pragma once

#include <string_view>

namespace qel::platform {

// Writes `text` to standard error in one call and flushes it, so that the lines of concurrent
// tasks never interleave and a line is out before anything that follows it.
void write_notice(std::string_view text);

}  // namespace qel::platform
