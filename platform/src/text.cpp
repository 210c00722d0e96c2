/*
 * Byte and text helpers over UTF-8 strings and hex. is_valid_utf8 checks well-formedness by
 * narrowing the allowed range of each sequence's second byte; trim_unicode_whitespace decodes from
 * both ends with decode_at and so expects well-formed input; to_hex writes lowercase hex and
 * from_hex reads either case; debug_quote writes a double-quoted form with escapes.
 */
#include "qel/platform/text.hpp"

#include <cstdint>

namespace qel::platform {
namespace {

// Decodes one scalar value at `at`, which must start a well-formed sequence.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // Length comes from the lead byte alone, e.g. 0xe2 gives 3, and the mask 0x7f >> 3 = 0x0f keeps
  // the lead's four payload bits.
  const std::size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  char32_t cp = b0 & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  length = n;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      if (b0 == 0xe0) {
        lo = 0xa0;  // no overlong forms
      } else if (b0 == 0xed) {
        hi = 0x9f;  // no surrogates
      }
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      if (b0 == 0xf0) {
        lo = 0x90;
      } else if (b0 == 0xf4) {
        hi = 0x8f;  // nothing above U+10FFFF
      }
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // fails instead of reading past it.
    if (n - i < len) {
      return false;
    }
    // Only the second byte has lead-dependent bounds; e.g. e0 80 80 fails here since 0x80 < 0xa0.
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 < lo || b1 > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      const auto bk = static_cast<unsigned char>(text[i + k]);
      if (bk < 0x80 || bk > 0xbf) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) {
      break;
    }
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    std::size_t start = end - 1;
    // Continuation bytes match 10xxxxxx; stopping at begin keeps the back scan from crossing into
    // text already trimmed.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, start, len))) {
      break;
    }
    end = start;
  }
  // Whitespace-only text leaves begin == end == size and gives an empty view.
  return text.substr(begin, end - begin);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // An odd length cannot pair into bytes; empty text gives an empty vector, not none.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // "A7" gives 10 * 16 + 7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The named escapes continue the loop, skipping the generic control check below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7f) {
      out += "\\u{";
      if (b >= 0x10) {
        out.push_back(kHex[b >> 4]);
      }
      out.push_back(kHex[b & 0x0f]);
      out += "}";
    } else {
      out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

}  // namespace qel::platform
