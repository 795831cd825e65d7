#include "test-knobs.hpp"

#include <glib.h>

#include <string>
#include <string_view>

namespace test_knobs {

int
timeout_ms (const char *name, int shipped_ms)
{
  const char *variable = g_getenv ("ADDON_MANAGER_TEST_TIMEOUTS");
  if (variable == nullptr)
    return shipped_ms;
  std::string_view entries (variable);
  const std::string_view wanted (name);
  while (!entries.empty ())
    {
      const auto comma = entries.find (',');
      const std::string_view entry = entries.substr (0, comma);
      entries = comma == std::string_view::npos ? std::string_view () : entries.substr (comma + 1);
      const auto equals = entry.find ('=');
      if (equals == std::string_view::npos || entry.substr (0, equals) != wanted)
        continue;
      const std::string value (entry.substr (equals + 1));
      guint64 ms = 0;
      if (g_ascii_string_to_unsigned (value.c_str (), 10, 1, G_MAXINT, &ms, nullptr))
        return int (ms);
      // A typo must not quietly leave a test sitting through the shipped
      // time-out; the tests that read standard error see this line.
      g_printerr ("%s: ADDON_MANAGER_TEST_TIMEOUTS: %s=%s is not a number of milliseconds; %d it is\n",
                  g_get_prgname () ? g_get_prgname () : "?", name, value.c_str (), shipped_ms);
      return shipped_ms;
    }
  return shipped_ms;
}

} // namespace test_knobs
