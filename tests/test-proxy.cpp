// The proxy class: its type, its four constructors, and its indifference
// to D-Bus signals and property changes, which this interface has none of.
#include "common.hpp"

#include <atomic>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace addon_manager::test {
namespace {

guint
ref_count (gpointer object)
{
  return g_atomic_int_get (&G_OBJECT (object)->ref_count);
}

GDBusProxyFlags
flags_or (GDBusProxyFlags a, GDBusProxyFlags b)
{
  return GDBusProxyFlags (a | b);
}

// Waits (bounded) until @done holds, for conditions that other threads
// make true: GIO's worker thread drops references without waking this
// thread's context, so a ticking source keeps the loop looking.
bool
eventually (const std::function<bool ()> &done)
{
  guint tick = g_timeout_add (
      10, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = run_until (done, nullptr, 5);
  g_source_remove (tick);
  return held;
}

bool
ref_count_settles_at (gpointer object, guint want)
{
  return eventually ([&] { return ref_count (object) == want; });
}

// ---------------------------------------------------------------------------
// The type.

// First in the program, so that these threads are likely the first to ask.
TEST (ProxyType, FirstAskedFromManyThreadsIsRegisteredOnce)
{
  constexpr int thread_count = 8;
  std::latch start (thread_count);
  std::vector<GType> seen (thread_count, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; t++)
    threads.emplace_back ([&, t] {
      start.arrive_and_wait ();
      seen[t] = addon_manager_proxy_get_type ();
    });
  for (std::thread &thread : threads)
    thread.join ();
  EXPECT_NE (seen[0], G_TYPE_INVALID);
  for (GType type : seen)
    EXPECT_EQ (type, seen[0]);
  EXPECT_EQ (addon_manager_proxy_get_type (), seen[0]);
}

TEST (ProxyType, IsAddonManagerProxyDerivedFromGDBusProxyAndConformingToAddonManager)
{
  const GType type = addon_manager_proxy_get_type ();
  EXPECT_STREQ (g_type_name (type), "AddonManagerProxy");
  EXPECT_EQ (g_type_parent (type), G_TYPE_DBUS_PROXY);
  EXPECT_TRUE (g_type_is_a (type, ADDON_TYPE_MANAGER));
  EXPECT_TRUE (g_type_is_a (type, G_TYPE_INITABLE));
  EXPECT_TRUE (g_type_is_a (type, G_TYPE_ASYNC_INITABLE));
  EXPECT_FALSE (G_TYPE_IS_ABSTRACT (type));

  GTypeQuery query;
  g_type_query (type, &query);
  EXPECT_EQ (query.class_size, sizeof (AddonManagerProxyClass));
  EXPECT_EQ (query.instance_size, sizeof (AddonManagerProxy));

  // The proxy adds no properties of its own to those of GDBusProxy.
  gpointer klass = g_type_class_ref (type);
  gpointer parent_klass = g_type_class_ref (G_TYPE_DBUS_PROXY);
  guint own = 0;
  guint parent = 0;
  g_free (g_object_class_list_properties (G_OBJECT_CLASS (klass), &own));
  g_free (g_object_class_list_properties (G_OBJECT_CLASS (parent_klass), &parent));
  g_type_class_unref (parent_klass);
  g_type_class_unref (klass);
  EXPECT_EQ (own, parent);
}

// ---------------------------------------------------------------------------
// The four constructors, as one table.

struct Constructor
{
  const char *name;
  bool on_bus_type; // the _for_bus forms, given G_BUS_TYPE_SESSION
  bool async;
};

constexpr Constructor constructors[] = {
  { "new", false, true },
  { "new_sync", false, false },
  { "new_for_bus", true, true },
  { "new_for_bus_sync", true, false },
};

void
PrintTo (const Constructor &c, std::ostream *os)
{
  *os << c.name;
}

std::string
constructor_name (const ::testing::TestParamInfo<Constructor> &info)
{
  return info.param.name;
}

// What one construction gave.
struct Built
{
  ObjectPtr<AddonManager> proxy;
  ErrorPtr error;
  bool source_seen = false;      // async: the callback had a source object
  bool source_finalized = false; // async failure: that object has gone
};

// Constructs with @c on @connection (ignored by the _for_bus forms, which
// get the session bus) and waits for the outcome.
void
construct (const Constructor &c, GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
           const gchar *path, GCancellable *cancellable, Built &built)
{
  if (!c.async)
    {
      built.proxy.reset (c.on_bus_type ? addon_manager_proxy_new_for_bus_sync (
                             G_BUS_TYPE_SESSION, flags, name, path, cancellable, out_ptr (built.error))
                                       : addon_manager_proxy_new_sync (connection, flags, name, path,
                                                                       cancellable, out_ptr (built.error)));
      return;
    }

  struct Pending
  {
    bool on_bus_type;
    Built *built;
    bool done = false;
  };
  auto *pending = new Pending{ c.on_bus_type, &built };
  GAsyncReadyCallback callback = [] (GObject *source, GAsyncResult *res, gpointer data) {
    auto *p = static_cast<Pending *> (data);
    Built &b = *p->built;
    b.source_seen = source != nullptr;
    b.proxy.reset (p->on_bus_type ? addon_manager_proxy_new_for_bus_finish (res, out_ptr (b.error))
                                  : addon_manager_proxy_new_finish (res, out_ptr (b.error)));
    // A failed construction's object must not outlive its result.
    if (!b.proxy && source)
      g_object_weak_ref (
          source, [] (gpointer flag, GObject *) { *static_cast<bool *> (flag) = true; }, &b.source_finalized);
    p->done = true;
  };
  if (c.on_bus_type)
    addon_manager_proxy_new_for_bus (G_BUS_TYPE_SESSION, flags, name, path, cancellable, callback, pending);
  else
    addon_manager_proxy_new (connection, flags, name, path, cancellable, callback, pending);
  if (run_until ([&] { return pending->done; }))
    delete pending; // otherwise a late callback still needs it
}

// What a proxy must report after construction with these arguments.
struct Target
{
  GDBusProxyFlags flags;
  const gchar *name;
  const gchar *path;
};

void
expect_proxy (AddonManager *object, GDBusConnection *connection, const Target &target)
{
  ASSERT_TRUE (ADDON_IS_MANAGER_PROXY (object));
  ASSERT_TRUE (ADDON_IS_MANAGER (object));
  EXPECT_EQ (G_TYPE_FROM_INSTANCE (object), ADDON_TYPE_MANAGER_PROXY);
  GDBusProxy *proxy = G_DBUS_PROXY (object);
  EXPECT_STREQ (g_dbus_proxy_get_interface_name (proxy), "com.trel.AddonManager");
  EXPECT_EQ (g_dbus_proxy_get_flags (proxy), target.flags);
  EXPECT_STREQ (g_dbus_proxy_get_name (proxy), target.name);
  EXPECT_STREQ (g_dbus_proxy_get_object_path (proxy), target.path);
  EXPECT_EQ (g_dbus_proxy_get_connection (proxy), connection);
  EXPECT_EQ (g_dbus_proxy_get_interface_info (proxy), addon_manager_interface_info ());
  EXPECT_NE (ADDON_MANAGER_PROXY (object)->priv, nullptr);
}

// The connection a proxy of @c ends up on: the session bus for the
// _for_bus forms, a connection of its own for the others.
ObjectPtr<GDBusConnection>
connection_for (const Constructor &c)
{
  if (!c.on_bus_type)
    return connect_to_bus ();
  ErrorPtr error;
  ObjectPtr<GDBusConnection> bus (g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, out_ptr (error)));
  EXPECT_TRUE (bus) << (error ? error->message : "");
  return bus;
}

class ProxyConstructor : public ::testing::TestWithParam<Constructor>
{
};

// The two that take a connection.
class ProxyOnConnectionConstructor : public ::testing::TestWithParam<Constructor>
{
};

TEST_P (ProxyConstructor, GivesAProxyWithTheGivenConnectionFlagsNameAndPath)
{
  const Constructor &c = GetParam ();
  ObjectPtr<GDBusConnection> connection = connection_for (c);
  ASSERT_TRUE (connection);
  // A unique name that exists, so that a proxy for it needs no owner lookup.
  ObjectPtr<GDBusConnection> other = connect_to_bus ();
  ASSERT_TRUE (other);

  const Target targets[] = {
    { flags_or (G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES),
      "com.trel.AddonManager", "/com/trel/AddonManager" },
    { flags_or (G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, G_DBUS_PROXY_FLAGS_GET_INVALIDATED_PROPERTIES),
      "org.example.Elsewhere", "/org/example/Elsewhere/7" },
    { G_DBUS_PROXY_FLAGS_NONE, g_dbus_connection_get_unique_name (other.get ()), "/" },
  };
  // GIO's own work on the connection holds references for a while; at
  // rest ours is the only one, and after construction it must be again.
  ASSERT_TRUE (ref_count_settles_at (connection.get (), 1));
  const guint connection_refs = 1;
  for (const Target &target : targets)
    {
      SCOPED_TRACE (target.name);
      Built built;
      construct (c, connection.get (), target.flags, target.name, target.path, nullptr, built);
      ASSERT_TRUE (built.proxy) << (built.error ? built.error->message : "");
      EXPECT_FALSE (built.error);
      if (c.async)
        {
          EXPECT_TRUE (built.source_seen);
        }
      expect_proxy (built.proxy.get (), connection.get (), target);
      // The caller holds the only reference, once the result is gone.
      EXPECT_TRUE (ref_count_settles_at (built.proxy.get (), 1));

      // Dropping it finalises it, down through GDBusProxy, which lets the
      // connection go.
      bool finalized = false;
      g_object_weak_ref (
          G_OBJECT (built.proxy.get ()),
          [] (gpointer flag, GObject *) { *static_cast<bool *> (flag) = true; }, &finalized);
      built.proxy.reset ();
      EXPECT_TRUE (finalized);
      EXPECT_TRUE (ref_count_settles_at (connection.get (), connection_refs));
    }
}

TEST_P (ProxyOnConnectionConstructor, OnAPeerConnectionTakesNoBusName)
{
  const Constructor &c = GetParam ();
  PeerPair pair = make_peer_pair ();
  ASSERT_TRUE (pair.client && pair.server);
  const Target target{ G_DBUS_PROXY_FLAGS_NONE, nullptr, object_path };
  Built built;
  construct (c, pair.client.get (), target.flags, target.name, target.path, nullptr, built);
  ASSERT_TRUE (built.proxy) << (built.error ? built.error->message : "");
  expect_proxy (built.proxy.get (), pair.client.get (), target);
  EXPECT_TRUE (ref_count_settles_at (built.proxy.get (), 1));
}

TEST_P (ProxyConstructor, PreCancelledGivesNullWithCancelledAndReleasesEverything)
{
  const Constructor &c = GetParam ();
  ObjectPtr<GDBusConnection> connection = connection_for (c);
  ASSERT_TRUE (connection);
  // GIO's own work on the connection holds references for a while; at
  // rest ours is the only one, and after construction it must be again.
  ASSERT_TRUE (ref_count_settles_at (connection.get (), 1));
  const guint connection_refs = 1;
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  g_cancellable_cancel (cancellable.get ());

  Built built;
  construct (c, connection.get (), G_DBUS_PROXY_FLAGS_NONE, "com.trel.AddonManager.Nobody", object_path,
             cancellable.get (), built);
  EXPECT_FALSE (built.proxy);
  ASSERT_TRUE (built.error);
  EXPECT_TRUE (g_error_matches (built.error.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      << g_quark_to_string (built.error->domain) << " " << built.error->code << ": " << built.error->message;
  if (c.async)
    {
      EXPECT_TRUE (built.source_seen);
      EXPECT_TRUE (eventually ([&] { return built.source_finalized; }))
          << "the failed proxy was not released";
    }
  EXPECT_TRUE (ref_count_settles_at (connection.get (), connection_refs));
}

// GIO itself complains, critically, when a proxy's set-up sends on a
// closed message-bus connection ("Error while sending AddMatch() message").
// Within this scope those complaints are expected; any other critical or
// warning still fails the test.
class GioSendComplaintsExpected
{
public:
  GioSendComplaintsExpected ()
      : fatal_ (g_log_set_always_fatal (GLogLevelFlags (G_LOG_FATAL_MASK))),
        handler_ (g_log_set_default_handler (on_message, nullptr))
  {
  }

  GioSendComplaintsExpected (const GioSendComplaintsExpected &) = delete;
  GioSendComplaintsExpected &operator= (const GioSendComplaintsExpected &) = delete;

  ~GioSendComplaintsExpected ()
  {
    g_log_set_default_handler (handler_, nullptr);
    g_log_set_always_fatal (fatal_);
  }

private:
  static void on_message (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
  {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
      g_log_default_handler (domain, level, message, nullptr);
    else if (g_strcmp0 (domain, "GLib-GIO") != 0 || !g_str_has_prefix (message, "Error while sending "))
      ADD_FAILURE () << (domain ? domain : "(no domain)") << ": " << message;
  }

  GLogLevelFlags fatal_;
  GLogFunc handler_;
};

TEST_P (ProxyOnConnectionConstructor, OnAClosedConnectionGivesNullWithClosedAndReleasesEverything)
{
  const Constructor &c = GetParam ();
  ObjectPtr<GDBusConnection> connection = connect_to_bus ();
  ASSERT_TRUE (connection);
  ASSERT_TRUE (g_dbus_connection_close_sync (connection.get (), nullptr, nullptr));
  ASSERT_TRUE (ref_count_settles_at (connection.get (), 1));
  const guint connection_refs = 1;

  Built built;
  {
    GioSendComplaintsExpected complaints;
    construct (c, connection.get (), G_DBUS_PROXY_FLAGS_NONE, "com.trel.AddonManager", object_path, nullptr,
               built);
  }
  EXPECT_FALSE (built.proxy);
  ASSERT_TRUE (built.error);
  EXPECT_TRUE (g_error_matches (built.error.get (), G_IO_ERROR, G_IO_ERROR_CLOSED))
      << g_quark_to_string (built.error->domain) << " " << built.error->code << ": " << built.error->message;
  if (c.async)
    {
      EXPECT_TRUE (eventually ([&] { return built.source_finalized; }))
          << "the failed proxy was not released";
    }
  EXPECT_TRUE (ref_count_settles_at (connection.get (), connection_refs));
}

INSTANTIATE_TEST_SUITE_P (Constructors, ProxyConstructor, ::testing::ValuesIn (constructors),
                          constructor_name);

// The session bus is not closed here: every other test needs it.
INSTANTIATE_TEST_SUITE_P (Constructors, ProxyOnConnectionConstructor,
                          ::testing::Values (constructors[0], constructors[1]), constructor_name);

// ---------------------------------------------------------------------------
// D-Bus signals and property changes reach the proxy and do nothing there.

class ProxyIncoming : public ::testing::TestWithParam<Transport>
{
protected:
  static constexpr const char service_name[] = "com.trel.AddonManager.Emitter";

  void SetUp () override
  {
    const gchar *name = nullptr;
    if (GetParam () == Transport::bus)
      {
        emitter_ = connect_to_bus ();
        client_ = connect_to_bus ();
        ASSERT_TRUE (emitter_ && client_);
        ErrorPtr error;
        VariantPtr reply (g_dbus_connection_call_sync (
            emitter_.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new ("(su)", service_name, 4u), G_VARIANT_TYPE ("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr (error)));
        ASSERT_TRUE (reply) << error->message;
        guint32 result = 0;
        g_variant_get (reply.get (), "(u)", &result);
        ASSERT_EQ (result, 1u) << "not the primary owner of " << service_name;
        name = service_name;
      }
    else
      {
        PeerPair pair = make_peer_pair ();
        emitter_ = std::move (pair.server);
        client_ = std::move (pair.client);
        ASSERT_TRUE (emitter_ && client_);
      }

    ErrorPtr error;
    proxy_.reset (addon_manager_proxy_new_sync (client_.get (), G_DBUS_PROXY_FLAGS_NONE, name, object_path,
                                                nullptr, out_ptr (error)));
    ASSERT_TRUE (proxy_) << (error ? error->message : "");

    // Everything the proxy could emit: the eight handler signals and any
    // property notification. Counted until the test ends.
    for (const MethodRow &m : methods)
      {
        GCallback count =
            m.key == Method::formats
                ? G_CALLBACK (+[] (AddonManager *, GDBusMethodInvocation *, gpointer n) {
                    ++*static_cast<int *> (n);
                    return FALSE;
                  })
                : G_CALLBACK (+[] (AddonManager *, GDBusMethodInvocation *, const gchar *, gpointer n) {
                    ++*static_cast<int *> (n);
                    return FALSE;
                  });
        g_signal_connect (proxy_.get (), m.signal_name, count, &handled_);
      }
    g_signal_connect (proxy_.get (), "notify",
                      G_CALLBACK (+[] (GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *> (n); }),
                      &notified_);
    // Connected after the class handlers: when these run, the proxy's own
    // hooks for the signal or the change have run too.
    g_signal_connect_after (proxy_.get (), "g-signal",
                            G_CALLBACK (+[] (GDBusProxy *, gchar *, gchar *, GVariant *, gpointer n) {
                              ++*static_cast<int *> (n);
                            }),
                            &signals_seen_);
    g_signal_connect_after (
        proxy_.get (), "g-properties-changed",
        G_CALLBACK (+[] (GDBusProxy *, GVariant *, GStrv, gpointer n) { ++*static_cast<int *> (n); }),
        &changes_seen_);
  }

  void TearDown () override
  {
    proxy_.reset ();
    // Give the name back now, not when the bus notices the connection has
    // gone, so that the next test can take it at once.
    if (GetParam () == Transport::bus && emitter_)
      {
        VariantPtr reply (g_dbus_connection_call_sync (
            emitter_.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new ("(s)", service_name), G_VARIANT_TYPE ("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        EXPECT_TRUE (reply);
      }
  }

  void emit (const gchar *interface, const gchar *signal, GVariant *body)
  {
    ErrorPtr error;
    EXPECT_TRUE (g_dbus_connection_emit_signal (emitter_.get (), nullptr, object_path, interface, signal,
                                                body, out_ptr (error)))
        << signal << ": " << (error ? error->message : "");
  }

  void emit_properties_changed (GVariant *changed, const gchar *const *invalidated)
  {
    emit ("org.freedesktop.DBus.Properties", "PropertiesChanged",
          g_variant_new ("(s@a{sv}^as)", "com.trel.AddonManager", changed, invalidated));
  }

  ObjectPtr<GDBusConnection> emitter_;
  ObjectPtr<GDBusConnection> client_;
  ObjectPtr<AddonManager> proxy_;
  int handled_ = 0;
  int notified_ = 0;
  int signals_seen_ = 0;
  int changes_seen_ = 0;
};

TEST_P (ProxyIncoming, DBusSignalsOfAnyNameAndBodyEmitNothing)
{
  const gchar *const names_list[] = { "1.0", "\u00fc", nullptr };
  const gchar *const empty_list[] = { nullptr };
  struct Signal
  {
    const gchar *name;
    GVariant *body;
  };
  // Names of methods among them: a D-Bus signal is not a call.
  const Signal signals[] = {
    { "install", g_variant_new ("(s)", "x") },
    { "formats", nullptr },
    { "Changed", g_variant_new ("(is)", -1, "y") },
    { "AnyName", g_variant_new ("(i^as^as^ass)", 3, names_list, empty_list, names_list, "a") },
    { "Odd", g_variant_new_parsed ("(<@a{sv} {'k': <1>}>, @ay [1, 2], @a{sv} {})") },
    { "Many", g_variant_new ("(ssssssssss)", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j") },
  };
  for (const Signal &s : signals)
    emit ("com.trel.AddonManager", s.name, s.body);
  ASSERT_TRUE (run_until ([&] { return signals_seen_ == int (std::size (signals)); }));
  EXPECT_EQ (handled_, 0) << "a handler signal was emitted on the proxy";
  EXPECT_EQ (notified_, 0) << "a property was notified";
}

TEST_P (ProxyIncoming, PropertyChangesNotifyNothing)
{
  const gchar *const none[] = { nullptr };
  const gchar *const invalidated[] = { "Bar", "g-flags", "install", "handle-install", nullptr };
  GVariantBuilder changed;
  g_variant_builder_init (&changed, G_VARIANT_TYPE ("a{sv}"));
  g_variant_builder_add (&changed, "{sv}", "Foo", g_variant_new_int32 (1));
  g_variant_builder_add (&changed, "{sv}", "install", g_variant_new_string ("x"));
  // The names of GDBusProxy's own properties too: a hook that notified
  // whatever name came in would notify these.
  g_variant_builder_add (&changed, "{sv}", "g-name-owner", g_variant_new_string ("z"));
  g_variant_builder_add (&changed, "{sv}", "g-default-timeout", g_variant_new_int32 (5));

  emit_properties_changed (g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0), none);
  emit_properties_changed (g_variant_builder_end (&changed), invalidated);
  emit_properties_changed (g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0), invalidated);
  ASSERT_TRUE (run_until ([&] { return changes_seen_ == 3; }));
  EXPECT_EQ (notified_, 0) << "a property was notified";
  EXPECT_EQ (handled_, 0) << "a handler signal was emitted on the proxy";
  EXPECT_EQ (g_dbus_proxy_get_default_timeout (G_DBUS_PROXY (proxy_.get ())), -1);
}

INSTANTIATE_TEST_SUITE_P (Transports, ProxyIncoming, ::testing::Values (Transport::bus, Transport::p2p),
                          [] (const ::testing::TestParamInfo<Transport> &info) {
                            return std::string (info.param == Transport::bus ? "bus" : "p2p");
                          });

} // namespace
} // namespace addon_manager::test
