/*
 * Checks the platform text helpers: UTF-8 validation, trimming of Unicode white space, debug
 * quoting, and the hex functions, whose from_hex returns an empty optional on bad input rather
 * than throwing.
 */
#include "qel/platform/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

// NUL is valid UTF-8 and so is the highest scalar. Each invalid case is named in its description.
TEST(Text, Utf8ValidationRefusesEveryMalformedSequence) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at the end", "ab\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"0xff", "\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
  }
}

// White space is removed from both ends, including multi-byte forms, while space inside is kept. A
// zero-width space is not white space, and text made only of white space trims to empty.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\r\n\v\f name \n", "name"},
      {"\xc2\xa0\xe2\x80\x83x y\xe3\x80\x80\xe2\x80\xa8", "x y"},
      {"\xc2\x85", ""},
      {"\xe2\x80\x8b"
       "zero-width space is not white",
       "\xe2\x80\x8b"
       "zero-width space is not white"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
  }
}

TEST(Text, DebugQuoteEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("tandrove"), "\"tandrove\"");
  EXPECT_EQ(debug_quote("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  EXPECT_EQ(debug_quote(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
  EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(Text, HexReadsBothCasesAndRefusesAnythingElse) {
  const std::vector<std::uint8_t> all = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xf0, 0xff};
  // to_hex writes lowercase, while from_hex accepts either case.
  EXPECT_EQ(to_hex(all), "00090a7f80abf0ff");
  EXPECT_EQ(from_hex("00090a7f80abf0ff"), all);
  EXPECT_EQ(from_hex("00090A7F80ABF0FF"), all);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(to_hex({}), "");

  // Every byte value survives the round trip.
  std::vector<std::uint8_t> every(256);
  // Fills all 256 byte values so the round trip covers each one.
  for (std::size_t i = 0; i < every.size(); ++i) {
    every[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(from_hex(to_hex(every)), every);

  // Refused: odd lengths, non-hex digits, surrounding spaces, a 0x prefix, signs and a multi-byte
  // character.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "-1", "Ã©"}) {
    EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
  }
  // The string holds two chars, the second a NUL, so a reader that stopped at the NUL would see
  // one digit; it must still be refused.
  EXPECT_EQ(from_hex(std::string("0\0", 2)), std::nullopt);
}

}  // namespace
}  // namespace qel::platform
