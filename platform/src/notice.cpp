#include "qel/platform/notice.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "qel/platform/text.hpp"

namespace qel::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence that `lead` would start; 0 for a byte that starts none.
std::size_t lead_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    return 4;
  }
  return 0;
}

// The well-formed sequence at `at` and its scalar value; none when the byte there starts none.
struct Sequence {
  std::size_t length = 0;
  char32_t value = 0;
};
Sequence sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = lead_length(lead);
  if (n == 0 || text.size() - at < n || !is_valid_utf8(text.substr(at, n))) {
    return {};
  }
  if (n == 1) {
    return {1, lead};
  }
  char32_t value = lead & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  return {n, value};
}

// Characters a terminal acts on instead of showing: controls, and those that reorder the text
// around them or break its line.
bool acted_on(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void put_scalar_escape(std::string& out, char32_t c) {
  out += "\\u{";
  // Two digits at least, as the C0 controls have always been written.
  int shift = 28;
  while (shift > 4 && ((c >> shift) & 0xf) == 0) {
    shift -= 4;
  }
  for (; shift >= 0; shift -= 4) {
    out += kHex[(c >> shift) & 0xf];
  }
  out += '}';
}

void put_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x{";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
  out += '}';
}

}  // namespace

void write_notice(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string notice_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), NOTICE_TEXT_CHARS * 4));
  std::size_t at = 0;
  for (std::size_t shown = 0; at < text.size() && shown < NOTICE_TEXT_CHARS; ++shown) {
    const Sequence s = sequence_at(text, at);
    if (s.length == 0) {
      put_byte_escape(out, static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (s.value == '\\') {
      out += "\\\\";
    } else if (s.value == '\n') {
      out += "\\n";
    } else if (s.value == '\r') {
      out += "\\r";
    } else if (s.value == '\t') {
      out += "\\t";
    } else if (acted_on(s.value)) {
      put_scalar_escape(out, s.value);
    } else {
      out.append(text.substr(at, s.length));
    }
    at += s.length;
  }
  if (at < text.size()) {
    out += "\\[cut, " + std::to_string(text.size()) + " bytes in all]";
  }
  return out;
}

}  // namespace qel::platform
