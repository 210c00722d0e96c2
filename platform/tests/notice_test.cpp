#include "qel/platform/notice.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(NoticeText, EscapesWhatATerminalWouldActOn) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, accents and symbols", "desk-\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "desk-\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"empty", "", ""},
      {"backslash", "a\\b", "a\\\\b"},
      {"backslash and n", "x\\nPAIRED: joiner fake", "x\\\\nPAIRED: joiner fake"},
      {"newline", "x\nPAIRED: joiner fake", "x\\nPAIRED: joiner fake"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape-like text", "\\u{01}", "\\\\u{01}"},
      {"C0 controls", std::string("\x01\x1b[2J\0", 6), "\\u{01}\\u{1b}[2J\\u{00}"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1 NEL and CSI",
       "\xc2\x85\xc2\x9b"
       "2J",
       "\\u{85}\\u{9b}2J"},
      {"last C1 and first printable after it", "\xc2\x9f\xc2\xa0", "\\u{9f}\xc2\xa0"},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "fdp.exe",
       "abc\\u{202e}fdp.exe"},
      {"every embedding and override", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"marks", "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\u{61c}\\u{200e}\\u{200f}"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u{2028}b\\u{2029}"},
      {"neighbours of the bidi controls stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a\\x{80}b"},
      {"byte 0xff", "\xff", "\\x{ff}"},
      {"overlong encoding of a slash", "\xc0\xaf", "\\x{c0}\\x{af}"},
      {"surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
      {"sequence cut short at the end", "ok\xe2\x82", "ok\\x{e2}\\x{82}"},
  };
  // The case description is printed with any mismatch, so a failure names its rule.
  for (const Case& c : cases) {
    EXPECT_EQ(notice_text(c.text), c.shown) << c.what;
  }
}

// Each pair below differs as input, and each must differ as output.
TEST(NoticeText, DifferentTextsNeverShowTheSame) {
  // Each pair used to show as the same characters.
  const std::pair<std::string, std::string> pairs[] = {
      {"x\\nPAIRED: joiner fake", "x\nPAIRED: joiner fake"},
      {"\\u{01}", "\x01"},
      {"\\x{80}", "\x80"},
      {"\xc2\x80", "\x80"},
      {"\\\\", "\\\\\\"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(notice_text(a), notice_text(b)) << a;
  }
  // And a set of texts built from the characters that get escaped, all of one length.
  const std::string pieces[] = {"\\", "n", "u", "{", "}", "\n", "\x80", "\xc2\x80", "x"};
  std::set<std::string> texts;
  std::set<std::string> shown;
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        const std::string text = a + b + c;
        // Only a text not seen before is rendered, so two piece orders that spell the same bytes
        // cannot count as a collision; a failed insert into shown means two distinct texts
        // rendered alike.
        if (texts.insert(text).second) {
          EXPECT_TRUE(shown.insert(notice_text(text)).second) << text;
        }
      }
    }
  }
}

TEST(NoticeText, LongTextIsCutWithAMarker) {
  // A text of exactly NOTICE_TEXT_CHARS characters is kept whole, with no marker.
  const std::string fits(NOTICE_TEXT_CHARS, 'a');
  EXPECT_EQ(notice_text(fits), fits);

  // For 65000 bytes, the first NOTICE_TEXT_CHARS characters are kept, then a marker that starts
  // with a single backslash and states the whole input size in bytes.
  const std::string label(65000, 'x');
  EXPECT_EQ(notice_text(label),
            std::string(NOTICE_TEXT_CHARS, 'x') + "\\[cut, 65000 bytes in all]");

  // Characters are counted, not bytes, and an escaped one counts once.
  std::string wide;
  // Each character here is three bytes, so the text is NOTICE_TEXT_CHARS characters but three
  // times as many bytes, and it must still not be cut.
  for (std::size_t i = 0; i < NOTICE_TEXT_CHARS; ++i) {
    wide += "\xe2\x80\xae";
  }
  std::string want;
  for (std::size_t i = 0; i < NOTICE_TEXT_CHARS; ++i) {
    want += "\\u{202e}";
  }
  EXPECT_EQ(notice_text(wide), want);
  // One more byte goes over the limit; the marker counts every input byte, wide.size() + 1.
  EXPECT_EQ(notice_text(wide + "\xff"),
            want + "\\[cut, " + std::to_string(wide.size() + 1) + " bytes in all]");
  // A text that ends in what looks like the marker shows its backslash doubled.
  EXPECT_EQ(notice_text("x\\[cut, 9 bytes in all]"), "x\\\\[cut, 9 bytes in all]");
}

}  // namespace
}  // namespace qel::platform
