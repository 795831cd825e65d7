// bench-addonmanager: the library against raw GIO, side by side, in one run.
//
// Every service runs in a process of its own (bench-service), so that what
// is measured here is the client, and the service benchmarks compare
// services under one and the same raw client. Names:
//
//   client/TRANSPORT/CLIENT        install, sync; skeleton service
//   service/TRANSPORT/MODE         install, sync, raw connection client
//   async/CLIENT/inflight:N        pipelined install, N calls in flight
//   payload/CLIENT/bytes:N         install whose stdout has N bytes
//   formats/CLIENT/entries:N       formats with N entries per list
//   threads/CLIENT                 sync install from 1..8 threads, one proxy
//   memory/calls/KIND              heap and RSS growth per call
//   memory/objects/KIND            bytes per proxy or skeleton
//
// TRANSPORT is peer (a socketpair) or bus (a private dbus-daemon); CLIENT is
// library (addon_manager_call_*), proxy (g_dbus_proxy_call*) or connection
// (g_dbus_connection_call*); MODE is skeleton, thin or register.
//
// --smoke shrinks the memory runs, for a quick check that all of it works;
// --memory-calls=N moves the second mark of memory/calls from 10^5 calls.
#include "rig.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

using namespace bench;

namespace {

bool smoke = false;
long memory_calls = 100000; // --memory-calls=N: the second mark of memory/calls

// ---------------------------------------------------------------------------
// The rig: a private bus, the three services on it and each on a peer
// connection of its own, and proxies of both kinds on every connection.

struct Rig
{
  Bus bus;
  ObjectPtr<GDBusConnection> bus_connection;
  std::map<Mode, std::unique_ptr<Service>> services;
  std::map<Mode, Endpoint> peer;
  std::map<Mode, Endpoint> on_bus;

  Rig () : bus_connection (connect_to_bus (bus.address ()))
  {
    for (Mode mode : { Mode::skeleton, Mode::thin, Mode::registered })
      {
        auto &service = services[mode] = std::make_unique<Service> (mode, &bus, true);
        peer[mode] = make_endpoint (service->peer (), nullptr);
        on_bus[mode] = make_endpoint (bus_connection.get (), service->name ().c_str ());
      }
  }

  Endpoint &endpoint (bool on_peer, Mode mode) { return on_peer ? peer[mode] : on_bus[mode]; }
};

Rig *the_rig = nullptr;

Rig &
rig ()
{
  return *the_rig;
}

void
report_failure (benchmark::State &state, const GError *error)
{
  state.SkipWithError (error != nullptr ? error->message : "the call failed");
}

// A sync call loop: one install per iteration.
void
run_calls (benchmark::State &state, Client client, const Endpoint &endpoint, const char *argument)
{
  ErrorPtr error;
  // Untimed: the service makes a sized reply on its first request for it.
  if (!call (client, endpoint, argument, addon_manager::out_ptr (error)))
    {
      report_failure (state, error.get ());
      return;
    }
  for (auto _ : state)
    if (!call (client, endpoint, argument, addon_manager::out_ptr (error)))
      {
        report_failure (state, error.get ());
        break;
      }
  state.SetItemsProcessed (state.iterations ());
}

// ---------------------------------------------------------------------------
// Async pipeline: @depth calls in flight; every reply that comes back
// starts the next call, and each benchmark iteration takes one reply.

struct Pipeline
{
  Client client;
  Endpoint *endpoint;
  long ready = 0; // replies not yet taken by an iteration
  long in_flight = 0;
  bool stopping = false;
  bool failed = false;

  void start_one ()
  {
    in_flight++;
    if (client == Client::library)
      install_method.start (endpoint->library.get (), "foo", nullptr, on_library_reply, this);
    else
      g_dbus_proxy_call (endpoint->plain.get (), install_method.name, g_variant_new ("(s)", "foo"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_proxy_reply, this);
  }

  void finished (bool ok)
  {
    in_flight--;
    ready++;
    failed = failed || !ok;
    if (!stopping)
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
};

void
run_pipeline (benchmark::State &state, Client client, long depth)
{
  Pipeline pipeline{ client, &rig ().peer[Mode::skeleton] };
  for (long i = 0; i < depth; i++)
    pipeline.start_one ();
  // Timed: the bare loop, with no timer of iterate_until's beside it.
  for (auto _ : state)
    {
      while (pipeline.ready == 0)
        g_main_context_iteration (nullptr, TRUE);
      pipeline.ready--;
    }
  pipeline.stopping = true;
  if (!addon_manager::support::iterate_until ([&] { return pipeline.in_flight == 0; }))
    {
      // The replies would come to a pipeline that is gone.
      std::fprintf (stderr, "bench: %ld calls in flight did not come back\n", pipeline.in_flight);
      std::exit (1);
    }
  if (pipeline.failed)
    state.SkipWithError ("a call failed");
  state.SetItemsProcessed (state.iterations ());
}

// ---------------------------------------------------------------------------
// formats

bool
call_formats (Client client, const Endpoint &endpoint, GError **error)
{
  gint value = -1;
  gchar **a = nullptr;
  gchar **b = nullptr;
  gchar **c = nullptr;
  gchar *arch = nullptr;
  if (client == Client::library)
    {
      if (!formats_method.sync (endpoint.library.get (), &value, &a, &b, &c, &arch, nullptr, error))
        return false;
    }
  else
    {
      GVariant *reply =
          client == Client::proxy
              ? g_dbus_proxy_call_sync (endpoint.plain.get (), formats_method.name, g_variant_new ("()"),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error)
              : g_dbus_connection_call_sync (endpoint.connection, endpoint.destination, object_path,
                                             interface_name, formats_method.name, g_variant_new ("()"),
                                             G_VARIANT_TYPE ("(iasasass)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                             nullptr, error);
      if (reply == nullptr)
        return false;
      g_variant_get (reply, "(i^as^as^ass)", &value, &a, &b, &c, &arch);
      g_variant_unref (reply);
    }
  g_strfreev (a);
  g_strfreev (b);
  g_strfreev (c);
  g_free (arch);
  return value == 0;
}

void
run_formats (benchmark::State &state, Client client, int entries)
{
  rig ().services[Mode::skeleton]->control (("formats=" + std::to_string (entries)).c_str ());
  const Endpoint &endpoint = rig ().peer[Mode::skeleton];
  ErrorPtr error;
  for (auto _ : state)
    if (!call_formats (client, endpoint, addon_manager::out_ptr (error)))
      {
        report_failure (state, error.get ());
        break;
      }
  state.SetItemsProcessed (state.iterations ());
}

// ---------------------------------------------------------------------------
// Memory

struct Usage
{
  double heap;
  double rss;
};

Usage
own_usage ()
{
  return { double (heap_in_use ()), double (resident_bytes ()) };
}

Usage
service_usage (Service &service)
{
  const std::string stats = service.control ("stats");
  Usage usage{};
  std::sscanf (stats.c_str (), "%lf %lf", &usage.heap, &usage.rss);
  return usage;
}

// Heap and RSS of both processes after 10^3 calls, after 10^5 and after
// 2 x 10^5. What grows between two marks, divided by the calls between
// them, stays behind per call. GIO settles in over the first 10^5 calls
// (buffers and tables that reach their working size once), so the span
// from 10^5 to 2 x 10^5 shows a per-call cost alone; over the first span
// any per-call leak shows at least as one malloc chunk (32 B) per call.
void
run_call_memory (benchmark::State &state, Client client, Mode mode)
{
  const long marks[] = { smoke ? 10 : 1000, smoke ? 100 : memory_calls, smoke ? 200 : 2 * memory_calls };
  const char *const mark_names[] = { "1e3", "1e5", "2e5" };
  Service &service = *rig ().services[mode];
  const Endpoint &endpoint = rig ().peer[mode];
  ErrorPtr error;
  for (auto _ : state)
    {
      Usage client_usage[3] = {};
      Usage service_usage_at[3] = {};
      long done = 0;
      for (int m = 0; m < 3; m++)
        {
          for (; done < marks[m]; done++)
            if (!call (client, endpoint, "foo", addon_manager::out_ptr (error)))
              {
                report_failure (state, error.get ());
                return;
              }
          client_usage[m] = own_usage ();
          service_usage_at[m] = service_usage (service);
          const std::string at = mark_names[m];
          state.counters["client_heap_" + at] = client_usage[m].heap;
          state.counters["client_rss_" + at] = client_usage[m].rss;
          state.counters["service_heap_" + at] = service_usage_at[m].heap;
          state.counters["service_rss_" + at] = service_usage_at[m].rss;
        }
      auto per_call = [&] (const Usage (&usage)[3], double Usage::*what, int from, int to) {
        return (usage[to].*what - usage[from].*what) / double (marks[to] - marks[from]);
      };
      state.counters["client_heap_per_call"] = per_call (client_usage, &Usage::heap, 0, 1);
      state.counters["client_rss_per_call"] = per_call (client_usage, &Usage::rss, 0, 1);
      state.counters["service_heap_per_call"] = per_call (service_usage_at, &Usage::heap, 0, 1);
      state.counters["service_rss_per_call"] = per_call (service_usage_at, &Usage::rss, 0, 1);
      state.counters["client_heap_per_call_late"] = per_call (client_usage, &Usage::heap, 1, 2);
      state.counters["client_rss_per_call_late"] = per_call (client_usage, &Usage::rss, 1, 2);
      state.counters["service_heap_per_call_late"] = per_call (service_usage_at, &Usage::heap, 1, 2);
      state.counters["service_rss_per_call_late"] = per_call (service_usage_at, &Usage::rss, 1, 2);
    }
}

// Bytes per object: make 10^4, measure what they hold, divide.
void
run_object_memory (benchmark::State &state, const std::function<GObject *(int)> &make,
                   const std::function<void (GObject *)> &unmake = {})
{
  const int count = smoke ? 100 : 10000;
  // The first one registers types and fills caches: not the object's cost.
  GObject *first = make (-1);
  if (unmake)
    unmake (first);
  g_object_unref (first);
  for (auto _ : state)
    {
      std::vector<GObject *> objects;
      objects.reserve (count);
      const Usage before = own_usage ();
      for (int i = 0; i < count; i++)
        objects.push_back (make (i));
      const Usage after = own_usage ();
      for (GObject *object : objects)
        {
          if (unmake)
            unmake (object);
          g_object_unref (object);
        }
      state.counters["heap_per_object"] = (after.heap - before.heap) / count;
      state.counters["rss_per_object"] = (after.rss - before.rss) / count;
    }
}

GObject *
checked (GObject *object, GError *error)
{
  if (object == nullptr)
    {
      std::fprintf (stderr, "bench: making an object: %s\n", error != nullptr ? error->message : "failed");
      std::exit (1);
    }
  return object;
}

std::string
export_path (int i)
{
  return "/bench/objects/o" + std::to_string (i < 0 ? 0 : i + 1);
}

void
export_object (GObject *object, int i)
{
  ErrorPtr error;
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (object), rig ().bus_connection.get (),
                                         export_path (i).c_str (), addon_manager::out_ptr (error)))
    checked (nullptr, error.get ());
}

void
unexport_object (GObject *object)
{
  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (object));
}

// ---------------------------------------------------------------------------
// Registration

using Fn = std::function<void (benchmark::State &)>;

benchmark::internal::Benchmark *
add (const std::string &name, Fn fn)
{
  return benchmark::RegisterBenchmark (name.c_str (), [fn] (benchmark::State &state) { fn (state); })
      ->Unit (benchmark::kMicrosecond)
      ->UseRealTime ();
}

void
register_benchmarks ()
{
  const Client clients[] = { Client::library, Client::proxy, Client::connection };
  const Mode modes[] = { Mode::skeleton, Mode::thin, Mode::registered };

  for (bool on_peer : { true, false })
    {
      const std::string transport = on_peer ? "peer" : "bus";
      for (Client client : clients)
        add ("client/" + transport + "/" + client_name (client), [=] (benchmark::State &state) {
          run_calls (state, client, rig ().endpoint (on_peer, Mode::skeleton), "foo");
        });
      for (Mode mode : modes)
        add ("service/" + transport + "/" + mode_name (mode), [=] (benchmark::State &state) {
          run_calls (state, Client::connection, rig ().endpoint (on_peer, mode), "foo");
        });
    }

  for (long depth : { 1L, 16L, 256L })
    for (Client client : { Client::library, Client::proxy })
      add ("async/" + std::string (client_name (client)) + "/inflight:" + std::to_string (depth),
           [=] (benchmark::State &state) { run_pipeline (state, client, depth); });

  for (long bytes : { 16L, 4096L, 262144L, 4194304L })
    for (Client client : clients)
      add ("payload/" + std::string (client_name (client)) + "/bytes:" + std::to_string (bytes),
           [=] (benchmark::State &state) {
             const std::string argument = std::string ("#").append (std::to_string (bytes));
             run_calls (state, client, rig ().peer[Mode::skeleton], argument.c_str ());
           });

  for (int entries : { 0, 10, 1000 })
    for (Client client : clients)
      add ("formats/" + std::string (client_name (client)) + "/entries:" + std::to_string (entries),
           [=] (benchmark::State &state) { run_formats (state, client, entries); });

  for (Client client : { Client::library, Client::proxy })
    add ("threads/" + std::string (client_name (client)), [=] (benchmark::State &state) {
      run_calls (state, client, rig ().peer[Mode::skeleton], "foo");
    })->ThreadRange (1, 8);

  // Figures, not timings: one run each.
  auto once = [] (benchmark::internal::Benchmark *b) { b->Iterations (1)->Repetitions (1); };
  once (add ("memory/calls/library",
             [] (benchmark::State &state) { run_call_memory (state, Client::library, Mode::skeleton); }));
  once (add ("memory/calls/raw", [] (benchmark::State &state) {
    run_call_memory (state, Client::connection, Mode::registered);
  }));
  once (add ("memory/objects/proxy-library", [] (benchmark::State &state) {
    run_object_memory (state, [] (int) {
      GError *error = nullptr;
      return checked (G_OBJECT (new_library_proxy (rig ().peer[Mode::skeleton].connection, nullptr, &error)),
                      error);
    });
  }));
  once (add ("memory/objects/proxy-plain", [] (benchmark::State &state) {
    run_object_memory (state, [] (int) {
      GError *error = nullptr;
      return checked (G_OBJECT (new_plain_proxy (rig ().peer[Mode::skeleton].connection, nullptr, &error)),
                      error);
    });
  }));
  once (add ("memory/objects/skeleton-library", [] (benchmark::State &state) {
    run_object_memory (state, [] (int) { return G_OBJECT (addon_manager_skeleton_new ()); });
  }));
  once (add ("memory/objects/skeleton-thin", [] (benchmark::State &state) {
    run_object_memory (state, [] (int) { return G_OBJECT (new_thin_skeleton ()); });
  }));
  once (add ("memory/objects/skeleton-library-exported", [] (benchmark::State &state) {
    run_object_memory (
        state,
        [] (int i) {
          GObject *object = G_OBJECT (addon_manager_skeleton_new ());
          export_object (object, i);
          return object;
        },
        unexport_object);
  }));
  once (add ("memory/objects/skeleton-thin-exported", [] (benchmark::State &state) {
    run_object_memory (
        state,
        [] (int i) {
          GObject *object = G_OBJECT (new_thin_skeleton ());
          export_object (object, i);
          return object;
        },
        unexport_object);
  }));
}

} // namespace

int
main (int argc, char **argv)
{
  // Our own flag first; the rest is Google Benchmark's.
  int kept = 1;
  for (int i = 1; i < argc; i++)
    if (std::strcmp (argv[i], "--smoke") == 0)
      smoke = true;
    else if (std::strncmp (argv[i], "--memory-calls=", 15) == 0)
      memory_calls = std::max (2000L, std::atol (argv[i] + 15));
    else
      argv[kept++] = argv[i];
  argc = kept;

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  register_benchmarks ();

  the_rig = new Rig ();
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  delete the_rig;
  return 0;
}
