// Add-on names and the quoting of text from outside.
#include "names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The length limit is tried from both sides: 64 bytes pass and 65 do not. A dot or a dash may end
// a name but not begin it. The name with a NUL is built with its length, since a plain literal
// would end at the NUL and pass as "a".
TEST (ValidName, TakesExactlyTheNamesOfTheRule)
{
  const std::string longest (64, 'a');
  const struct
  {
    std::string name;
    bool valid;
  } cases[] = {
    { "foo", true },
    { "a", true },
    { "0", true },
    { "_x", true },
    { "+x", true },
    { "Foo.Bar_baz+1-2", true },
    { "a.", true },
    { "a-", true },
    { longest, true },
    { longest + "a", false },
    { "", false },
    { ".foo", false },
    { "-foo", false },
    { ".", false },
    { "a/b", false },
    { "a b", false },
    { "a\n", false },
    { "a:b", false },
    { "a@b", false },
    { "\xc3\xbc", false }, // ü
    { std::string ("a\0b", 3), false },
  };
  for (const auto &c : cases)
    EXPECT_EQ (managerd::valid_name (c.name), c.valid) << '"' << c.name << '"';
}

TEST (Echo, QuotesEscapesAndCuts)
{
  // Far longer than what echo shows of it. The dots come after the closing quote, so a cut input
  // cannot be mistaken for one that ends in dots itself.
  const std::string long_input (100, 'x');
  const struct
  {
    const char *input;
    const char *shown;
  } cases[] = {
    { "foo", "\"foo\"" },
    { "", "\"\"" },
    { "a b", "\"a b\"" },
    { "say \"hi\"", "\"say \\\"hi\\\"\"" },
    { "back\\slash", "\"back\\\\slash\"" },
    { "line\nbreak\ttab", "\"line\\nbreak\\ttab\"" },
    { "\x01\x7f", "\"\\u{1}\\u{7F}\"" },
    { "\xc3\xbc\xc3\x9f", "\"\xc3\xbc\xc3\x9f\"" }, // ü ß stay
    { "a\xe2\x80\xa8z", "\"a\\u{2028}z\"" },        // line separator
    { "a\xe2\x80\x8bz", "\"a\\u{200B}z\"" },        // zero-width space
    { "bad\xff", "\"bad\\x{FF}\"" },                // not UTF-8
    { long_input.c_str (), "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"..." },
  };
  for (const auto &c : cases)
    EXPECT_EQ (managerd::echo (c.input), c.shown) << c.input;
}

TEST (Printable, StopsAtTheLimitAndSaysSo)
{
  // Starts as true so that the first call has to clear it: three bytes against a limit of three
  // are no cut, four are.
  bool cut = true;
  EXPECT_EQ (managerd::printable ("abc", 3, cut), "abc");
  EXPECT_FALSE (cut);
  EXPECT_EQ (managerd::printable ("abcd", 3, cut), "abc");
  EXPECT_TRUE (cut);
  // An escape is never split.
  EXPECT_EQ (managerd::printable ("ab\ncd", 3, cut), "ab\\n");
  EXPECT_TRUE (cut);
}

TEST (Clip, KeepsShortProblemsAndCutsLongOnes)
{
  EXPECT_EQ (managerd::clip ("line \xe2\x80\x9ckaputt \xc3\xbc\xe2\x80\x9d"),
             "line \xe2\x80\x9ckaputt \xc3\xbc\xe2\x80\x9d");
  // 1000 bytes come back as the first 300 and three dots, 303 in all, so the dots do not count
  // towards the limit.
  const std::string clipped = managerd::clip (std::string (1000, 'y'));
  EXPECT_EQ (clipped, std::string (300, 'y') + "...");
}

TEST (InvalidNameMessage, EchoesTheName)
{
  EXPECT_EQ (managerd::invalid_name_message ("a/b"), "invalid add-on name: \"a/b\"\n");
  EXPECT_EQ (managerd::invalid_name_message (""), "invalid add-on name: \"\"\n");
}

} // namespace
