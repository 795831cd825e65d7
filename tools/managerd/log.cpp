#include "log.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace managerd::log {

namespace {

// Set once by setup(), before the service's threads start; read from any
// of them.
std::atomic<bool> verbose{ false };
std::atomic<bool> to_journal{ false };

const char *
field (const GLogField *fields, gsize n_fields, const char *key)
{
  for (gsize i = 0; i < n_fields; i++)
    if (std::strcmp (fields[i].key, key) == 0 && fields[i].length < 0)
      return static_cast<const char *> (fields[i].value);
  return nullptr;
}

// GLib's default writer leaves out info lines unless G_MESSAGES_DEBUG names
// the domain, and would send them to standard output; the service's own
// lines are all meant to be read, so they skip it.
GLogWriterOutput
write (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept
{
  const char *log_domain = field (fields, n_fields, "GLIB_DOMAIN");
  if (log_domain == nullptr || std::strcmp (log_domain, domain) != 0)
    return g_log_writer_default (level, fields, n_fields, nullptr);
  if (to_journal && g_log_writer_journald (level, fields, n_fields, nullptr) == G_LOG_WRITER_HANDLED)
    return G_LOG_WRITER_HANDLED;
  const char *message = field (fields, n_fields, "MESSAGE");
  g_printerr ("%s: %s\n", domain, message != nullptr ? message : "");
  return G_LOG_WRITER_HANDLED;
}

GLogLevelFlags
level_of (Priority priority)
{
  switch (priority)
    {
    case Priority::error:
    case Priority::warning:
      // Not G_LOG_LEVEL_CRITICAL for an error: under G_DEBUG=fatal-criticals
      // that would end the process. PRIORITY says what it is.
      return G_LOG_LEVEL_WARNING;
    case Priority::notice:
      return G_LOG_LEVEL_MESSAGE;
    case Priority::info:
      break;
    }
  return G_LOG_LEVEL_INFO;
}

} // namespace

void
setup (bool verbose_changes)
{
  verbose = verbose_changes;
  to_journal = g_log_writer_is_journald (fileno (stderr));
  g_log_writer_default_set_use_stderr (TRUE);
  g_log_set_writer_func (write, nullptr, nullptr);
}

bool
changes ()
{
  return verbose;
}

void
line (Priority priority, std::string_view message, std::initializer_list<Field> fields,
      std::source_location where)
{
  const std::string text (message);
  const std::string number = std::to_string (int (priority));
  const std::string code_line = std::to_string (where.line ());
  std::vector<GLogField> record = {
    { "MESSAGE", text.c_str (), -1 },
    { "PRIORITY", number.c_str (), -1 },
    { "GLIB_DOMAIN", domain, -1 },
    { "SYSLOG_IDENTIFIER", domain, -1 },
    { "CODE_FILE", where.file_name (), -1 },
    { "CODE_LINE", code_line.c_str (), -1 },
    { "CODE_FUNC", where.function_name (), -1 },
  };
  for (const auto &extra : fields)
    record.push_back (GLogField{ extra.key, extra.value.c_str (), -1 });
  g_log_structured_array (level_of (priority), record.data (), record.size ());
}

} // namespace managerd::log
