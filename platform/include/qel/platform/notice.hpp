#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::platform {

// Writes `text` to standard error in one call and flushes it, so that the lines of concurrent
// tasks never interleave and a line is out before anything that follows it.
void write_notice(std::string_view text);

// How many characters of one text a notice shows; the rest is cut (see notice_text).
inline constexpr std::size_t NOTICE_TEXT_CHARS = 300;

// `text` as a notice may show it, for every text in a notice that came from a peer or from a file:
// it cannot end the notice early, forge lines of its own, reorder or restyle what the terminal
// shows, and no two different texts shown whole look the same.
//   \  -> \\        newline, carriage return, tab -> \n \r \t
//   other C0 controls, DEL and the C1 controls U+0080-U+009F -> \u{1b}, \u{7f}, \u{9b}
//   the bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the
//   line and paragraph separators U+2028, U+2029 -> \u{202e}, ...
//   a byte that starts no well-formed UTF-8 sequence -> \x{ff}
// Past NOTICE_TEXT_CHARS characters (a byte that is not UTF-8 counts as one) the text is cut and
// "\[cut, {n} bytes in all]" ends it, n being the whole text's length; no text produces that
// marker, since a backslash of its own is always doubled.
std::string notice_text(std::string_view text);

}  // namespace qel::platform
