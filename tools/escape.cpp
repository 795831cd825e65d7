/*
 * Rewrites text into a form fit for display, one character at a time. append decodes a character,
 * first applies what the layout says about tabs, line ends, quotes and backslashes, and only then
 * asks needs_escape. A character that has to be escaped gets its short C form if there is one,
 * else its code point in hex. Nothing is kept between calls.
 */
#include "escape.hpp"

#include <cstdio>

namespace escape {

namespace {

// The escapes a C programmer reads at sight; nullptr for the other characters.
const char *
short_escape (gunichar c)
{
  switch (c)
    {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case 0x1b:
      return "\\e";
    default:
      return nullptr;
    }
}

void
append_number (std::string &out, const char *format, unsigned number)
{
  char text[16];
  const int length = std::snprintf (text, sizeof text, format, number);
  out.append (text, std::size_t (length));
}

} // namespace

bool
needs_escape (gunichar c)
{
  if (c >= 0x20 && c < 0x7f)
    return false;
  const GUnicodeType type = g_unichar_type (c);
  // GLib counts the two separators as printable, so they have to be named here.
  return !g_unichar_isprint (c) || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

bool
append (std::string &out, std::string_view text, Layout layout, std::size_t limit)
{
  // The limit counts only what this call adds. With limit 3, quoted "ab", a newline and "cd" grow
  // the output to 2, then to 4 with the newline's escape, and the result is true.
  const std::size_t start = out.size ();
  const char *p = text.data ();
  const char *const end = p + text.size ();
  while (p < end && out.size () - start < limit)
    {
      // GLib takes a NUL inside the given length for a truncated sequence.
      const gunichar c = *p == '\0' ? 0 : g_utf8_get_char_validated (p, end - p);
      if (c > 0x10ffff) // (gunichar) -1 or -2: not UTF-8
        {
          // Only one byte is consumed, so decoding picks up again at the next: E2 82 41 gives
          // \x{E2}\x{82}A.
          append_number (out, "\\x{%02X}", static_cast<unsigned char> (*p));
          p++;
          continue;
        }
      const char *next = c == 0 ? p + 1 : g_utf8_next_char (p);
      if ((c == '\t' && layout != Layout::quoted) || (c == '\n' && layout == Layout::text))
        out.append (p, next);
      else if ((c == '\n' || c == '\r') && layout == Layout::line)
        out += ' ';
      else if ((c == '"' || c == '\\') && layout == Layout::quoted)
        {
          out += '\\';
          out += char (c);
        }
      else if (!needs_escape (c))
        out.append (p, next);
      else if (const char *named = short_escape (c))
        out += named;
      else
        append_number (out, "\\u{%X}", c);
      p = next;
    }
  return p < end;
}

} // namespace escape
