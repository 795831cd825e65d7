#include "output.hpp"

#include "escape.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace addonctl {

namespace {

// ---------------------------------------------------------------------------
// Text
//
// What the service sends is shown to a person only through a terminal, and
// a terminal acts on some characters rather than showing them. A service
// has no business sending those to someone's terminal, and must not be
// able to fake addonctl's own lines: what escape::needs_escape() names is
// escaped on a terminal, always on stderr, and in JSON.

// Writes a reply's text to stdout: as it came when stdout is a file or a
// pipe, where a program reads it, and escaped when it is a terminal.
void
write_stdout (std::string_view text, bool terminal)
{
  if (!terminal)
    {
      fwrite (text.data (), 1, text.size (), stdout);
      return;
    }
  std::string shown;
  shown.reserve (text.size ());
  escape::append (shown, text, escape::Layout::text);
  fwrite (shown.data (), 1, shown.size (), stdout);
}

// "1, 2, 3", or "(none)" for an empty list.
std::string
join (const std::vector<std::string> &strings)
{
  if (strings.empty ())
    return "(none)";
  std::string text;
  for (const auto &s : strings)
    {
      if (!text.empty ())
        text += ", ";
      text += s;
    }
  return text;
}

int
status_of_value (const char *command, gint value)
{
  if (value == 0)
    return exit_success;
  fprintf (stderr, "addonctl: %s: returned %d\n", command, value);
  return exit_nonzero_value;
}

// ---------------------------------------------------------------------------
// JSON, written here rather than with a JSON library: loading one costs
// more than the whole call.

void
append_json_escape (std::string &json, unsigned unit)
{
  char text[8];
  std::snprintf (text, sizeof text, "\\u%04x", unit);
  json += text;
}

// Appends @text to @json as a JSON string. D-Bus strings are valid UTF-8,
// so JSON needs escapes only for the quote, the backslash and the C0
// controls; the other characters that escape::needs_escape() names are
// escaped too, as "\uXXXX" (a surrogate pair beyond the BMP), so that the
// JSON is safe to show as it is. Bytes that are not UTF-8 become U+FFFD.
void
append_json_string (std::string &json, const char *text)
{
  json += '"';
  for (const char *p = text; *p != '\0'; p++)
    {
      const auto c = static_cast<unsigned char> (*p);
      if (c >= 0x7f)
        {
          const gunichar u = g_utf8_get_char_validated (p, -1);
          if (u > 0x10ffff) // (gunichar) -1 or -2: not UTF-8
            {
              json += "\\ufffd";
              continue;
            }
          const char *next = g_utf8_next_char (p);
          if (!escape::needs_escape (u))
            json.append (p, next);
          else if (u < 0x10000)
            append_json_escape (json, u);
          else
            {
              append_json_escape (json, 0xd800 + ((u - 0x10000) >> 10));
              append_json_escape (json, 0xdc00 + ((u - 0x10000) & 0x3ff));
            }
          p = next - 1; // the loop steps over the last byte
          continue;
        }
      switch (c)
        {
        case '"':
          json += "\\\"";
          break;
        case '\\':
          json += "\\\\";
          break;
        case '\n':
          json += "\\n";
          break;
        case '\r':
          json += "\\r";
          break;
        case '\t':
          json += "\\t";
          break;
        case '\b':
          json += "\\b";
          break;
        case '\f':
          json += "\\f";
          break;
        default:
          if (c < 0x20)
            append_json_escape (json, c);
          else
            json += static_cast<char> (c);
        }
    }
  json += '"';
}

void
append_json_strings (std::string &json, const char *member, const std::vector<std::string> &strings)
{
  ((json += ",\"") += member) += "\":[";
  for (std::size_t i = 0; i < strings.size (); i++)
    {
      if (i > 0)
        json += ',';
      append_json_string (json, strings[i].c_str ());
    }
  json += ']';
}

// Writes one JSON object and its newline to stdout.
void
print_json (std::string &json)
{
  json += '\n';
  fwrite (json.data (), 1, json.size (), stdout);
  fflush (stdout);
}

// "{\"value\":0", the start of every reply's object.
std::string
json_value (gint value)
{
  char text[32];
  std::snprintf (text, sizeof text, "{\"value\":%d", value);
  return text;
}

} // namespace

// ---------------------------------------------------------------------------
// Replies

int
print_reply (const char *command, const addon_manager::Reply &reply, Output output)
{
  const std::string &text = reply.stdout_text;
  if (output.json)
    {
      std::string json = json_value (reply.value);
      json += ",\"stdout\":";
      append_json_string (json, text.c_str ());
      json += '}';
      print_json (json);
    }
  else if (!text.empty ())
    {
      write_stdout (text, output.terminal);
      if (text.back () != '\n')
        fputc ('\n', stdout);
    }
  fflush (stdout);
  return status_of_value (command, reply.value);
}

int
print_formats (const char *command, const addon_manager::Formats &formats, Output output)
{
  if (output.json)
    {
      std::string json = json_value (formats.value);
      append_json_strings (json, "manifest_versions", formats.manifest_versions);
      append_json_strings (json, "package_format_versions", formats.package_format_versions);
      append_json_strings (json, "signing_method_versions", formats.signing_method_versions);
      json += ",\"architecture\":";
      append_json_string (json, formats.architecture.c_str ());
      json += '}';
      print_json (json);
    }
  else
    {
      std::string text ("manifest versions: ");
      text += join (formats.manifest_versions);
      text += "\npackage format versions: ";
      text += join (formats.package_format_versions);
      text += "\nsigning method versions: ";
      text += join (formats.signing_method_versions);
      text += "\narchitecture: ";
      text += !formats.architecture.empty () ? formats.architecture : "(none)";
      text += '\n';
      write_stdout (text, output.terminal);
    }
  fflush (stdout);
  return status_of_value (command, formats.value);
}

// ---------------------------------------------------------------------------
// Failures

// The JSON message is the message as it came; the line on stderr puts it on
// one line.
int
report_failure (const char *command, const Failure &failure, Stage stage, bool json)
{
  const std::string name = dbus_error_name (failure, stage);
  if (json)
    {
      std::string text ("{\"error\":{\"name\":");
      append_json_string (text, name.c_str ());
      text += ",\"message\":";
      append_json_string (text, failure.message);
      text += "}}";
      print_json (text);
    }
  // One line, whatever the service put in its message, and nothing a
  // terminal would act on, wherever stderr goes: it is there to be read.
  std::string line ("addonctl: ");
  (line += command) += ": ";
  escape::append (line, name, escape::Layout::line);
  line += ": ";
  escape::append (line, failure.message, escape::Layout::line);
  line += '\n';
  fputs (line.c_str (), stderr);
  return exit_dbus_failure;
}

int
report_failure (const char *command, const addon_manager::Error &error, Stage stage, bool json)
{
  return report_failure (command, Failure::of (error), stage, json);
}

} // namespace addonctl
