// bench-drive: a fixed number of install calls, for counting instructions.
//
//   bench-drive --client=library|proxy|connection|coroutine --service=skeleton|thin|register
//               --transport=peer|bus --calls=N [--warmup=N] [--argument=TEXT]
//               [--in-flight=N] [--bus-address=ADDRESS] [--service-wrapper=COMMAND]
//
// It starts one service, makes the warm-up calls and then N more, tells the
// service to quit and waits for it. Run under callgrind once with N calls
// and once with none: the difference divided by N is the cost of a call in
// that process, with start-up and shut-down cancelled out. The same holds
// for the service when --service-wrapper puts it under callgrind.
//
// With --in-flight the calls are asynchronous: N of them in flight, each
// reply starting the next, run from the main context. The library's C call
// (addon_manager_call_install), g_dbus_proxy_call, g_dbus_connection_call,
// or, as --client=coroutine, N coroutines each awaiting one
// Client::install_async after another. On the bus it uses ADDRESS, or a private dbus-daemon of its own.
#include "rig.hpp"

#include "task.hpp"

#include <cstdio>
#include <optional>

using namespace bench;
using addon_manager::out_ptr;
using addon_manager::Owned;

namespace {

// Asynchronous calls, @depth in flight, until @total have been answered.
struct Pipeline
{
  Client client;
  const Endpoint *endpoint;
  const char *argument;
  long to_start;
  long in_flight = 0;
  bool failed = false;

  void start_one ()
  {
    to_start--;
    in_flight++;
    if (client == Client::library)
      install_method.start (endpoint->library.get (), argument, nullptr, on_library_reply, this);
    else if (client == Client::proxy)
      g_dbus_proxy_call (endpoint->plain.get (), install_method.name, g_variant_new ("(s)", argument),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_proxy_reply, this);
    else
      g_dbus_connection_call (endpoint->connection, endpoint->destination, object_path, interface_name,
                              install_method.name, g_variant_new ("(s)", argument), G_VARIANT_TYPE ("(is)"),
                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_connection_reply, this);
  }

  void finished (bool ok)
  {
    in_flight--;
    failed = failed || !ok;
    if (to_start > 0 && !failed)
      start_one ();
  }

  static void on_library_reply (GObject *source, GAsyncResult *result, gpointer data)
  {
    static_cast<Pipeline *> (data)->finished (bench::install_finished_by_library (source, result));
  }

  static void on_proxy_reply (GObject *source, GAsyncResult *result, gpointer data)
  {
    static_cast<Pipeline *> (data)->finished (bench::install_finished_by_proxy (source, result));
  }

  static void on_connection_reply (GObject *source, GAsyncResult *result, gpointer data)
  {
    static_cast<Pipeline *> (data)->finished (bench::install_finished_by_connection (source, result));
  }
};

// One of the coroutines of --client=coroutine: calls one after another
// while the pipeline has calls left to start.
example::Task<void>
await_calls (const addon_manager::Client &client, Pipeline &pipeline)
{
  while (pipeline.to_start > 0 && !pipeline.failed)
    {
      pipeline.to_start--;
      pipeline.in_flight++;
      const auto reply = co_await client.install_async (pipeline.argument);
      pipeline.in_flight--;
      pipeline.failed = pipeline.failed || !reply || reply->value != 0;
    }
}

bool
run_pipeline (Client client, const Endpoint &endpoint, const char *argument, long total, long depth)
{
  Pipeline pipeline{ client, &endpoint, argument, total };
  std::optional<addon_manager::Client> coroutine_client;
  std::vector<example::Task<void>> tasks;
  if (client == Client::coroutine)
    {
      coroutine_client.emplace (
          addon_manager::Proxy::adopt (ADDON_MANAGER (g_object_ref (endpoint.library.get ()))));
      for (long i = 0; i < depth; i++)
        {
          tasks.push_back (await_calls (*coroutine_client, pipeline));
          tasks.back ().start ();
        }
    }
  else
    for (long i = 0; i < depth && pipeline.to_start > 0; i++)
      pipeline.start_one ();
  // Not iterate_until: its timer and its test would be counted in every
  // call of the run; a call that never comes back shows as the run's
  // time-out instead.
  while (pipeline.in_flight > 0)
    g_main_context_iteration (nullptr, TRUE);
  return !pipeline.failed;
}

} // namespace

int
main (int argc, char **argv)
{
  gchar *client_text = nullptr;
  gchar *service_text = nullptr;
  gchar *transport = nullptr;
  gchar *argument = nullptr;
  gchar *bus_address = nullptr;
  gchar *wrapper_text = nullptr;
  gint calls = -1;
  gint warmup = 20;
  gint in_flight = 0;
  const GOptionEntry entries[] = {
    { "client", 0, 0, G_OPTION_ARG_STRING, &client_text, "library, proxy or connection", "CLIENT" },
    { "service", 0, 0, G_OPTION_ARG_STRING, &service_text, "skeleton, thin or register", "MODE" },
    { "transport", 0, 0, G_OPTION_ARG_STRING, &transport, "peer or bus", "TRANSPORT" },
    { "calls", 0, 0, G_OPTION_ARG_INT, &calls, "calls to count", "N" },
    { "warmup", 0, 0, G_OPTION_ARG_INT, &warmup, "calls before those (default 20)", "N" },
    { "argument", 0, 0, G_OPTION_ARG_STRING, &argument, "install's argument (default foo)", "TEXT" },
    { "in-flight", 0, 0, G_OPTION_ARG_INT, &in_flight, "asynchronous, N calls in flight", "N" },
    { "bus-address", 0, 0, G_OPTION_ARG_STRING, &bus_address, "message bus to use", "ADDRESS" },
    { "service-wrapper", 0, 0, G_OPTION_ARG_STRING, &wrapper_text, "command line put before the service",
      "COMMAND" },
    {},
  };
  Owned<GOptionContext, g_option_context_free> options (g_option_context_new ("- count calls"));
  g_option_context_add_main_entries (options.get (), entries, nullptr);
  ErrorPtr error;
  if (!g_option_context_parse (options.get (), &argc, &argv, out_ptr (error)))
    {
      std::fprintf (stderr, "bench-drive: %s\n", error->message);
      return 64;
    }

  std::optional<Client> client;
  for (Client c : { Client::library, Client::proxy, Client::connection, Client::coroutine })
    if (client_text != nullptr && std::string_view (client_text) == client_name (c))
      client = c;
  const auto mode = parse_mode (service_text != nullptr ? service_text : "");
  const std::string_view how = transport != nullptr ? transport : "";
  if (!client || !mode || (how != "peer" && how != "bus") || calls < 0 || warmup < 0 || in_flight < 0
      || (in_flight == 0 && *client == Client::coroutine))
    {
      std::fprintf (stderr,
                    "bench-drive: give --client, --service, --transport and --calls (see the source)\n");
      return 64;
    }

  std::vector<std::string> wrapper;
  if (wrapper_text != nullptr)
    {
      gchar **words = nullptr;
      if (!g_shell_parse_argv (wrapper_text, nullptr, &words, out_ptr (error)))
        {
          std::fprintf (stderr, "bench-drive: --service-wrapper: %s\n", error->message);
          return 64;
        }
      for (gchar **w = words; *w != nullptr; w++)
        wrapper.emplace_back (*w);
      g_strfreev (words);
    }

  const bool on_peer = how == "peer";
  std::unique_ptr<Bus> bus;
  if (!on_peer)
    bus = bus_address != nullptr ? std::make_unique<Bus> (bus_address) : std::make_unique<Bus> ();
  int status = 0;
  {
    Service service (*mode, bus.get (), on_peer, wrapper);
    ObjectPtr<GDBusConnection> bus_connection;
    Endpoint endpoint;
    if (on_peer)
      endpoint = make_endpoint (service.peer (), nullptr);
    else
      {
        bus_connection = connect_to_bus (bus->address ());
        endpoint = make_endpoint (bus_connection.get (), service.name ().c_str ());
      }

    const char *text = argument != nullptr ? argument : "foo";
    if (in_flight > 0)
      {
        if (!run_pipeline (*client, endpoint, text, long (warmup) + calls, in_flight))
          {
            std::fprintf (stderr, "bench-drive: an asynchronous call failed\n");
            status = 1;
          }
      }
    else
      for (long i = 0, n = long (warmup) + calls; i < n; i++)
        if (!call (*client, endpoint, text, out_ptr (error)))
          {
            std::fprintf (stderr, "bench-drive: call %ld failed: %s\n", i,
                          error ? error->message : "bad reply");
            status = 1;
            break;
          }
    if (!service.quit ())
      {
        std::fprintf (stderr, "bench-drive: the service did not exit cleanly\n");
        status = 1;
      }
  }
  if (status == 0)
    std::printf ("%d calls (+%d warm-up, %d in flight) by %s to %s over %s\n", calls, warmup, in_flight,
                 client_name (*client), mode_name (*mode), transport);
  g_free (client_text);
  g_free (service_text);
  g_free (transport);
  g_free (argument);
  g_free (bus_address);
  g_free (wrapper_text);
  return status;
}
