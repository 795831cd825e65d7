#include "names.hpp"

#include "addonmanager/owners.hpp"

#include <glib.h>

#include <cstdio>

namespace managerd {

using addon_manager::CharsPtr;

bool
valid_name (std::string_view name)
{
  if (name.empty () || name.size () > 64 || name[0] == '.' || name[0] == '-')
    return false;
  for (char c : name)
    if (!g_ascii_isalnum (c) && c != '.' && c != '_' && c != '+' && c != '-')
      return false;
  return true;
}

std::string
printable (const char *text, std::size_t limit, bool &cut)
{
  CharsPtr valid (g_utf8_make_valid (text, -1));
  std::string out;
  const char *p = valid.get ();
  for (; *p != '\0' && out.size () < limit; p = g_utf8_next_char (p))
    {
      const gunichar c = g_utf8_get_char (p);
      const GUnicodeType type = g_unichar_type (c);
      if (c < 0x80)
        {
          const char one[2] = { *p, '\0' };
          CharsPtr escaped (g_strescape (one, nullptr)); // \n, \t, \", \\, \001, \177 ...
          out += escaped.get ();
        }
      else if (!g_unichar_isprint (c) || type == G_UNICODE_LINE_SEPARATOR
               || type == G_UNICODE_PARAGRAPH_SEPARATOR)
        {
          char escaped[16];
          std::snprintf (escaped, sizeof escaped, "\\u{%X}", unsigned (c));
          out += escaped;
        }
      else
        out.append (p, std::size_t (g_utf8_next_char (p) - p));
    }
  cut = *p != '\0';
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
