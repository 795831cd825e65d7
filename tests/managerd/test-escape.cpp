// The one way both programs escape text from outside (tools/escape.hpp).
#include "escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using escape::Layout;

std::string
escaped (const std::string &text, Layout layout)
{
  std::string out;
  EXPECT_FALSE (escape::append (out, text, layout));
  return out;
}

// Each input as the three layouts show it: a text of lines, one line of a
// message, and quoted.
TEST (Escape, ShowsEveryKindOfCharacterInEveryLayout)
{
  const struct
  {
    const char *what;
    std::string input;
    const char *text;
    const char *line;
    const char *quoted;
  } cases[] = {
    { "plain ASCII", "foo bar-1.2", "foo bar-1.2", "foo bar-1.2", "foo bar-1.2" },
    { "the empty string", "", "", "", "" },
    { "printable UTF-8", "\xc3\xbc\xc3\x9f \xe2\x80\x9cok\xe2\x80\x9d \xf0\x9f\x99\x82",
      "\xc3\xbc\xc3\x9f \xe2\x80\x9cok\xe2\x80\x9d \xf0\x9f\x99\x82",
      "\xc3\xbc\xc3\x9f \xe2\x80\x9cok\xe2\x80\x9d \xf0\x9f\x99\x82",
      "\xc3\xbc\xc3\x9f \xe2\x80\x9cok\xe2\x80\x9d \xf0\x9f\x99\x82" },
    { "a private-use character", "\xee\x80\x80", "\xee\x80\x80", "\xee\x80\x80", "\xee\x80\x80" },
    { "backslash and quote", "a\\\"b", "a\\\"b", "a\\\"b", "a\\\\\\\"b" },
    { "a fake escape", "\\u{202E}", "\\u{202E}", "\\u{202E}", "\\\\u{202E}" },
    // The layout characters.
    { "tab", "a\tb", "a\tb", "a\tb", "a\\tb" },
    { "newline", "a\nb", "a\nb", "a b", "a\\nb" },
    { "carriage return", "a\r\nb", "a\\r\nb", "a  b", "a\\r\\nb" },
    // C0 controls with a short escape, and without.
    { "terminal title", "\x1b]0;x\x07", "\\e]0;x\\a", "\\e]0;x\\a", "\\e]0;x\\a" },
    { "backspace, VT, FF", "\b\v\f", "\\b\\v\\f", "\\b\\v\\f", "\\b\\v\\f" },
    { "NUL", std::string ("a\0b", 3), "a\\u{0}b", "a\\u{0}b", "a\\u{0}b" },
    { "other C0", "\x01\x1f", "\\u{1}\\u{1F}", "\\u{1}\\u{1F}", "\\u{1}\\u{1F}" },
    { "DEL", "\x7f", "\\u{7F}", "\\u{7F}", "\\u{7F}" },
    // C1 controls: NEL, CSI.
    { "C1", "\xc2\x85\xc2\x9b", "\\u{85}\\u{9B}", "\\u{85}\\u{9B}", "\\u{85}\\u{9B}" },
    // Bidirectional controls: LRE, RLO, LRI, PDI, RLM.
    { "bidi", "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f",
      "\\u{202A}\\u{202E}\\u{2066}\\u{2069}\\u{200F}", "\\u{202A}\\u{202E}\\u{2066}\\u{2069}\\u{200F}",
      "\\u{202A}\\u{202E}\\u{2066}\\u{2069}\\u{200F}" },
    // The braces keep hex digits after an escape apart from it.
    { "hex digits after",
      "\xe2\x80\xae"
      "41",
      "\\u{202E}41", "\\u{202E}41", "\\u{202E}41" },
    { "line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}", "\\u{2028}\\u{2029}",
      "\\u{2028}\\u{2029}" },
    // Invisible ones: zero-width space, byte order mark, a tag beyond the BMP.
    { "invisible", "a\xe2\x80\x8b\xef\xbb\xbf\xf3\xa0\x80\x81z", "a\\u{200B}\\u{FEFF}\\u{E0001}z",
      "a\\u{200B}\\u{FEFF}\\u{E0001}z", "a\\u{200B}\\u{FEFF}\\u{E0001}z" },
    { "unassigned", "\xcd\xb8", "\\u{378}", "\\u{378}", "\\u{378}" },
    // Bytes that are not UTF-8: stray, cut short, overlong, a surrogate.
    { "a stray byte", "bad\xff", "bad\\x{FF}", "bad\\x{FF}", "bad\\x{FF}" },
    { "a sequence cut short", "a\xe2\x80", "a\\x{E2}\\x{80}", "a\\x{E2}\\x{80}", "a\\x{E2}\\x{80}" },
    { "an overlong slash", "\xc0\xaf", "\\x{C0}\\x{AF}", "\\x{C0}\\x{AF}", "\\x{C0}\\x{AF}" },
    { "a surrogate", "\xed\xa0\x80", "\\x{ED}\\x{A0}\\x{80}", "\\x{ED}\\x{A0}\\x{80}",
      "\\x{ED}\\x{A0}\\x{80}" },
  };
  for (const auto &c : cases)
    {
      EXPECT_EQ (escaped (c.input, Layout::text), c.text) << c.what;
      EXPECT_EQ (escaped (c.input, Layout::line), c.line) << c.what;
      EXPECT_EQ (escaped (c.input, Layout::quoted), c.quoted) << c.what;
    }
}

TEST (Escape, StopsAtTheLimitBetweenCharactersAndSaysSo)
{
  const struct
  {
    const char *input;
    std::size_t limit;
    const char *shown;
    bool cut;
  } cases[] = {
    { "abc", 3, "abc", false },
    { "abcd", 3, "abc", true },
    { "ab\ncd", 3, "ab\\n", true },              // an escape is never split
    { "a\xe2\x80\xae", 2, "a\\u{202E}", false }, // nor a character
    { "\xc3\xbc\xc3\xbc", 1, "\xc3\xbc", true }, // the limit counts bytes
    { "abc", 0, "", true },
  };
  for (const auto &c : cases)
    {
      std::string out ("> "); // what is there already does not count
      EXPECT_EQ (escape::append (out, c.input, Layout::quoted, c.limit), c.cut) << c.input;
      EXPECT_EQ (out, std::string ("> ") + c.shown) << c.input;
    }
}

} // namespace
