#pragma once

#include <string>
#include <string_view>

namespace qel::platform {

// Writes `text` to standard error in one call and flushes it, so that the lines of concurrent
// tasks never interleave and a line is out before anything that follows it.
void write_notice(std::string_view text);

// `text` with its control characters written escaped (\n, \r, \t, \u{1b}, ...), for text in a
// notice that came from a peer: it cannot end the notice early and forge lines of its own.
std::string notice_text(std::string_view text);

}  // namespace qel::platform
