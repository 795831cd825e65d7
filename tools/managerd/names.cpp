#include "names.hpp"

#include "escape.hpp"

#include <glib.h>

namespace managerd {

bool
valid_name (std::string_view name)
{
  // The empty test comes first, as name[0] needs at least one character.
  if (name.empty () || name.size () > 64 || name[0] == '.' || name[0] == '-')
    return false;
  // The ASCII test ignores the locale, so bytes of multibyte UTF-8 characters are refused.
  for (char c : name)
    if (!g_ascii_isalnum (c) && c != '.' && c != '_' && c != '+' && c != '-')
      return false;
  return true;
}

std::string
printable (const char *text, std::size_t limit, bool &cut)
{
  std::string out;
  cut = escape::append (out, text, escape::Layout::quoted, limit);
  return out;
}

std::string
echo (const char *input)
{
  bool cut = false;
  // Appended in order: prepending a literal to the temporary that
  // printable() returns ("\"" + ...) has g++ 12 at -O3 warn, falsely, that
  // the copy inside std::string may overlap (-Wrestrict).
  std::string out (1, '"');
  out += printable (input, 40, cut);
  out += cut ? "\"..." : "\"";
  return out;
}

std::string
clip (const std::string &problem)
{
  bool cut = false;
  std::string out = printable (problem.c_str (), 300, cut);
  return cut ? out + "..." : out;
}

std::string
invalid_name_message (const char *name)
{
  return "invalid add-on name: " + echo (name) + "\n";
}

} // namespace managerd
