// store-drive: install calls of new names against a running addon-managerd,
// for the registry figures of bench/store.py.
//
//   store-drive --bus-address=ADDRESS --prefix=TEXT [--first=K] --calls=N
//               [--in-flight=D] [--max-seconds=S]
//   store-drive --bus-address=ADDRESS --method=NAME --argument=TEXT --calls=N
//               [--max-seconds=S]
//   store-drive --bus-address=ADDRESS --method=NAME --argument=TEXT --startup
//               -- PROGRAM ARG...
//
// It installs the add-ons TEXT<K> ... TEXT<K+N-1> on the bus at ADDRESS,
// whose service owns com.trel.AddonManager. Without --in-flight the calls
// are made one at a time (install_sync) and each one is timed; with it, D
// asynchronous calls are kept in flight, each reply starting the next, and
// only the whole run is timed. After S seconds no further call is started,
// so that a slow store cuts the run short rather than the benchmark.
//
// With --method, the calls are of that string method of the interface's
// table, each with TEXT, one at a time and timed; the JSON also holds
// "reply_bytes", the size of the last reply's stdout. With --startup it
// starts PROGRAM (which is to own com.trel.AddonManager on the bus), makes
// one such call as soon as the name has an owner, and prints
// {"startup_us": time from the spawn to that call's answer}; then it ends
// PROGRAM with SIGTERM and waits for it.
//
// Prints one line of JSON on standard output: {"calls": answered,
// "seconds": wall time of the run, and either "latencies_us": [...] (one
// at a time) or "steady_calls" and "steady_seconds" (a pipeline): the
// replies after the first D and before the last D, and the time between
// them, which leaves out the pipeline's filling and draining; when there
// are too few calls for that, the whole run. Any call that fails, or that the service answers with anything
// but success, ends the run with status 1 and its message on standard
// error: every name is new, so every install must succeed.
#include "addonmanager.h"
#include "addonmanager.hpp"
#include "addonmanager/owners.hpp"

#include <algorithm>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::ObjectPtr;
using addon_manager::out_ptr;

namespace {

constexpr const char bus_name[] = "com.trel.AddonManager";
constexpr const char object_path[] = "/com/trel/AddonManager";
// The old store takes some 150 ms per write at 10^5 add-ons, and a call of
// a deep pipeline waits for a write or two: far below this.
constexpr int call_timeout_ms = 120 * 1000;

struct Settings
{
  std::string address;
  std::string prefix;
  long first = 0;
  long calls = 0;
  long in_flight = 0;
  double max_seconds = 0;                                  // 0: no limit
  const addon_manager::StringMethodInfo *method = nullptr; // nullptr: installs of new names
  std::string argument;
  std::vector<const char *> startup; // the program and its arguments, or empty
};

const addon_manager::StringMethodInfo *
method_named (const char *name)
{
  for (const auto &row : addon_manager::string_methods)
    if (std::strcmp (row.name, name) == 0)
      return &row;
  return nullptr;
}

bool
parse (int argc, char **argv, Settings &settings)
{
  for (int i = 1; i < argc; i++)
    {
      const char *arg = argv[i];
      auto value = [arg] (const char *option) -> const char * {
        const std::size_t n = std::strlen (option);
        return std::strncmp (arg, option, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
      };
      if (const char *v = value ("--bus-address"))
        settings.address = v;
      else if (const char *v = value ("--prefix"))
        settings.prefix = v;
      else if (const char *v = value ("--first"))
        settings.first = std::atol (v);
      else if (const char *v = value ("--calls"))
        settings.calls = std::atol (v);
      else if (const char *v = value ("--in-flight"))
        settings.in_flight = std::atol (v);
      else if (const char *v = value ("--max-seconds"))
        settings.max_seconds = std::atof (v);
      else if (const char *v = value ("--method"))
        {
          settings.method = method_named (v);
          if (settings.method == nullptr)
            {
              std::fprintf (stderr, "store-drive: no method %s\n", v);
              return false;
            }
        }
      else if (const char *v = value ("--argument"))
        settings.argument = v;
      else if (std::strcmp (arg, "--startup") == 0)
        settings.calls = std::max (settings.calls, 1L);
      else if (std::strcmp (arg, "--") == 0)
        {
          settings.startup.assign (argv + i + 1, argv + argc);
          settings.startup.push_back (nullptr);
          break;
        }
      else
        {
          std::fprintf (stderr, "store-drive: unknown argument %s\n", arg);
          return false;
        }
    }
  const bool named = settings.method != nullptr ? settings.in_flight == 0 : !settings.prefix.empty ();
  if (settings.address.empty () || !named || settings.calls <= 0 || settings.in_flight < 0)
    {
      std::fprintf (stderr, "usage: store-drive --bus-address=ADDRESS --prefix=TEXT [--first=K] --calls=N "
                            "[--in-flight=D] [--max-seconds=S]\n"
                            "       store-drive --bus-address=ADDRESS --method=NAME --argument=TEXT "
                            "(--calls=N [--max-seconds=S] | --startup -- PROGRAM ARG...)\n");
      return false;
    }
  return true;
}

std::string
name_of (const Settings &settings, long i)
{
  return settings.prefix + std::to_string (settings.first + i);
}

bool
check_reply (gboolean ok, gint value, const char *text, const GError *error, const std::string &name,
             const char *method = "install")
{
  if (!ok)
    {
      std::fprintf (stderr, "store-drive: %s %s: %s\n", method, name.c_str (), error->message);
      return false;
    }
  if (value != 0)
    {
      std::fprintf (stderr, "store-drive: %s %s answered %d: %s\n", method, name.c_str (), value, text);
      return false;
    }
  return true;
}

// ---------------------------------------------------------------------------
// One call at a time

bool
run_one_at_a_time (AddonManager *proxy, const Settings &settings, long &answered,
                   std::vector<double> &latencies, std::size_t &reply_bytes)
{
  const gint64 start = g_get_monotonic_time ();
  for (long i = 0; i < settings.calls; i++)
    {
      if (settings.max_seconds > 0 && (g_get_monotonic_time () - start) * 1e-6 >= settings.max_seconds)
        break;
      const std::string name = settings.method != nullptr ? settings.argument : name_of (settings, i);
      const auto sync = settings.method != nullptr ? settings.method->sync : addon_manager_call_install_sync;
      gint value = -1;
      CharsPtr text;
      ErrorPtr error;
      const gint64 before = g_get_monotonic_time ();
      const gboolean ok = sync (proxy, name.c_str (), &value, out_ptr (text), nullptr, out_ptr (error));
      const gint64 after = g_get_monotonic_time ();
      if (!check_reply (ok, value, text.get (), error.get (), name,
                        settings.method != nullptr ? settings.method->name : "install"))
        return false;
      reply_bytes = std::strlen (text.get ());
      latencies.push_back (double (after - before));
      answered++;
    }
  return true;
}

// ---------------------------------------------------------------------------
// A pipeline

struct Pipeline
{
  AddonManager *proxy;
  const Settings *settings;
  gint64 start;
  long started = 0;
  long answered = 0;
  long in_flight = 0;
  bool failed = false;
  std::vector<gint64> replied; // when each reply came

  struct Pending
  {
    Pipeline *pipeline;
    std::string name;
  };

  bool may_start () const
  {
    if (failed || started >= settings->calls)
      return false;
    return settings->max_seconds <= 0 || (g_get_monotonic_time () - start) * 1e-6 < settings->max_seconds;
  }

  void start_one ()
  {
    auto *pending = new Pending{ this, name_of (*settings, started) };
    started++;
    in_flight++;
    addon_manager_call_install (proxy, pending->name.c_str (), nullptr, on_reply, pending);
  }

  static void on_reply (GObject *source, GAsyncResult *result, gpointer data) noexcept
  {
    auto *pending = static_cast<Pending *> (data);
    Pipeline *self = pending->pipeline;
    gint value = -1;
    CharsPtr text;
    ErrorPtr error;
    const gboolean ok = addon_manager_call_install_finish (reinterpret_cast<AddonManager *> (source), &value,
                                                           out_ptr (text), result, out_ptr (error));
    self->in_flight--;
    self->replied.push_back (g_get_monotonic_time ());
    if (check_reply (ok, value, text.get (), error.get (), pending->name))
      self->answered++;
    else
      self->failed = true;
    delete pending;
    if (self->may_start ())
      self->start_one ();
  }
};

bool
run_pipeline (AddonManager *proxy, const Settings &settings, long &answered, long &steady_calls,
              double &steady_seconds)
{
  Pipeline pipeline{ proxy, &settings, g_get_monotonic_time (), 0, 0, 0, false, {} };
  for (long i = 0; i < settings.in_flight && pipeline.may_start (); i++)
    pipeline.start_one ();
  // Every call ends within the proxy's timeout, so this loop ends too.
  while (pipeline.in_flight > 0)
    g_main_context_iteration (nullptr, TRUE);
  answered = pipeline.answered;
  const long depth = settings.in_flight;
  const std::vector<gint64> &replied = pipeline.replied;
  if (long (replied.size ()) > 3 * depth)
    {
      const long first = depth - 1, last = long (replied.size ()) - depth - 1;
      steady_calls = last - first;
      steady_seconds = (replied[last] - replied[first]) * 1e-6;
    }
  else
    {
      steady_calls = answered;
      steady_seconds = (g_get_monotonic_time () - pipeline.start) * 1e-6;
    }
  return !pipeline.failed;
}

// ---------------------------------------------------------------------------
// Start-up: from the spawn to the first answer

struct Startup
{
  AddonManager *proxy;
  const Settings *settings;
  bool appeared = false;
  bool ok = false;
  gint64 answered_at = 0;
};

bool
run_startup (GDBusConnection *connection, AddonManager *proxy, const Settings &settings, double &startup_us)
{
  Startup startup{ proxy, &settings };
  // Watched before the spawn: the watcher asks for the owner once it has
  // subscribed to the changes, so an owner that comes at any time is seen.
  const guint watch = g_bus_watch_name_on_connection (
      connection, bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [] (GDBusConnection *, const gchar *, const gchar *, gpointer data) {
        static_cast<Startup *> (data)->appeared = true;
      },
      nullptr, &startup, nullptr);
  ErrorPtr error;
  const gint64 start = g_get_monotonic_time ();
  ObjectPtr<GSubprocess> process (g_subprocess_newv (
      settings.startup.data (),
      GSubprocessFlags (G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE), out_ptr (error)));
  if (!process)
    {
      std::fprintf (stderr, "store-drive: cannot start %s: %s\n", settings.startup[0], error->message);
      g_bus_unwatch_name (watch);
      return false;
    }
  while (!startup.appeared && !g_subprocess_get_if_exited (process.get ()))
    g_main_context_iteration (nullptr, TRUE);
  g_bus_unwatch_name (watch);
  if (startup.appeared)
    {
      gint value = -1;
      CharsPtr text;
      startup.ok = settings.method->sync (proxy, settings.argument.c_str (), &value, out_ptr (text), nullptr,
                                          out_ptr (error));
      startup.answered_at = g_get_monotonic_time ();
      startup.ok = check_reply (startup.ok, value, text.get (), error.get (), settings.argument,
                                settings.method->name);
    }
  else
    std::fprintf (stderr, "store-drive: %s ended before it owned %s\n", settings.startup[0], bus_name);
  g_subprocess_send_signal (process.get (), SIGTERM);
  g_subprocess_wait (process.get (), nullptr, nullptr);
  startup_us = double (startup.answered_at - start);
  return startup.ok;
}

} // namespace

int
main (int argc, char **argv)
{
  Settings settings;
  if (!parse (argc, argv, settings))
    return 2;

  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection (g_dbus_connection_new_for_address_sync (
      settings.address.c_str (),
      GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out_ptr (error)));
  if (!connection)
    {
      std::fprintf (stderr, "store-drive: cannot connect to %s: %s\n", settings.address.c_str (),
                    error->message);
      return 1;
    }
  ObjectPtr<AddonManager> proxy (addon_manager_proxy_new_sync (
      connection.get (),
      GDBusProxyFlags (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS
                       | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      bus_name, object_path, nullptr, out_ptr (error)));
  if (!proxy)
    {
      std::fprintf (stderr, "store-drive: no proxy: %s\n", error->message);
      return 1;
    }
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy.get ()), call_timeout_ms);

  if (!settings.startup.empty ())
    {
      double startup_us = 0;
      if (settings.method == nullptr || settings.startup.size () < 2
          || !run_startup (connection.get (), proxy.get (), settings, startup_us))
        return 1;
      std::printf ("{\"startup_us\": %.1f}\n", startup_us);
      return 0;
    }

  long answered = 0, steady_calls = 0;
  double steady_seconds = 0;
  std::vector<double> latencies;
  std::size_t reply_bytes = 0;
  const gint64 start = g_get_monotonic_time ();
  const bool ok = settings.in_flight > 0
                      ? run_pipeline (proxy.get (), settings, answered, steady_calls, steady_seconds)
                      : run_one_at_a_time (proxy.get (), settings, answered, latencies, reply_bytes);
  const double seconds = (g_get_monotonic_time () - start) * 1e-6;
  if (!ok)
    return 1;

  std::printf ("{\"calls\": %ld, \"seconds\": %.6f", answered, seconds);
  if (settings.in_flight == 0)
    {
      std::printf (", \"latencies_us\": [");
      for (std::size_t i = 0; i < latencies.size (); i++)
        std::printf ("%s%.1f", i ? ", " : "", latencies[i]);
      std::printf ("], \"reply_bytes\": %zu", reply_bytes);
    }
  else
    std::printf (", \"steady_calls\": %ld, \"steady_seconds\": %.6f", steady_calls, steady_seconds);
  std::printf ("}\n");
  return 0;
}
