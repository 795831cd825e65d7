/* A client's tests against the mock service: a private bus from GTestDBus,
 * python-dbusmock with the template of this project on it, and the
 * library's C calls. docs/testing.md shows it.
 *
 *   usage: mock-client TEMPLATE [PYTHON]
 *
 * PYTHON is the interpreter that has the dbusmock module (python3 from PATH
 * by default).
 */
#include <addonmanager.h>

static const gchar *template_path;
static const gchar *python = "python3";

/* GLib makes a fresh one for each test case, so no bus, mock or registry carries over from one
   case to the next. */
typedef struct
{
  GTestDBus *bus;
  GSubprocess *mock;
  GDBusConnection *connection;
  AddonManager *proxy;
} Fixture;

static void
on_name_appeared (GDBusConnection *connection, const gchar *name, const gchar *owner, gpointer user_data)
{
  (void) connection;
  (void) name;
  (void) owner;
  *(gboolean *) user_data = TRUE;
}

static gboolean
on_deadline (gpointer user_data)
{
  *(gboolean *) user_data = TRUE;
  /* The source removes itself here, so the set-up must not remove it again once late is set. */
  return G_SOURCE_REMOVE;
}

/* Starts the mock on the test's bus, with the add-ons of @parameters (JSON),
 * and waits until it owns its name. */
static void
fixture_set_up (Fixture *fixture, gconstpointer parameters)
{
  GError *error = NULL;
  gboolean appeared = FALSE, late = FALSE;
  guint watch, deadline;

  /* The bus comes first, because the mock inherits its address through the environment and the
     connection below looks it up there. */
  fixture->bus = g_test_dbus_new (G_TEST_DBUS_NONE);
  g_test_dbus_up (fixture->bus); /* DBUS_SESSION_BUS_ADDRESS is the test's bus now */

  /* An error here means that the process could not be started. A mock that starts and then exits
     shows up later, as a name that never appears. */
  fixture->mock = g_subprocess_new (G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, python, "-m", "dbusmock",
                                    "--template", template_path, "-p", parameters, NULL);
  g_assert_no_error (error);

  fixture->connection = g_bus_get_sync (G_BUS_TYPE_SESSION, NULL, &error);
  g_assert_no_error (error);
  /* The watch also reports a name that is already owned, so it does not matter whether the mock
     was quicker than this call. */
  watch =
      g_bus_watch_name_on_connection (fixture->connection, "com.trel.AddonManager",
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared, NULL, &appeared, NULL);
  /* The loop below blocks in each iteration; this timer wakes it after 30 s if the name never
     comes. */
  deadline = g_timeout_add_seconds (30, on_deadline, &late);
  while (!appeared && !late)
    g_main_context_iteration (NULL, TRUE);
  /* The watch and the timer point at locals of this function, so both must be gone before it
     returns. */
  g_bus_unwatch_name (watch);
  if (!late)
    g_source_remove (deadline);
  g_assert_true (appeared);

  /* Made once the name has an owner, so the proxy finds a service to load its properties from. */
  fixture->proxy =
      addon_manager_proxy_new_sync (fixture->connection, G_DBUS_PROXY_FLAGS_NONE, "com.trel.AddonManager",
                                    "/com/trel/AddonManager", NULL, &error);
  g_assert_no_error (error);
}

static void
fixture_tear_down (Fixture *fixture, gconstpointer parameters)
{
  (void) parameters;
  /* The proxy holds a reference to the connection, so both have to be dropped before the bus goes
     down: g_test_dbus_down waits for the shared session connection to be finalised. */
  g_object_unref (fixture->proxy);
  g_subprocess_force_exit (fixture->mock);
  /* Forcing the exit does not wait for it; this does, so the mock is gone before its bus is. */
  g_subprocess_wait (fixture->mock, NULL, NULL);
  g_object_unref (fixture->mock);
  g_object_unref (fixture->connection);
  g_test_dbus_down (fixture->bus);
  g_object_unref (fixture->bus);
}

/* A call of the mock's control interface, org.freedesktop.DBus.Mock. */
static void
mock_control (Fixture *fixture, const gchar *method, GVariant *parameters)
{
  /* A floating parameters value is consumed by the call, so callers pass g_variant_new directly,
     or NULL for a method without arguments. An error ends the test, so reply is set when it is
     released. */
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_sync (
      fixture->connection, "com.trel.AddonManager", "/com/trel/AddonManager", "org.freedesktop.DBus.Mock",
      method, parameters, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  g_assert_no_error (error);
  g_variant_unref (reply);
}

/* The calls build on each other: the list at the end shows the add-on installed at the start. */
static void
test_rules (Fixture *fixture, gconstpointer parameters)
{
  GError *error = NULL;
  gint value = -1;
  gchar *out = NULL;

  (void) parameters;

  g_assert_true (addon_manager_call_install_sync (fixture->proxy, "foo", &value, &out, NULL, &error));
  g_assert_no_error (error);
  g_assert_cmpint (value, ==, 0);
  g_assert_cmpstr (out, ==, "installed: foo\n");
  /* Each call stores a new string in out, so the last one is freed first. */
  g_clear_pointer (&out, g_free);

  /* The service's refusal is not a D-Bus error: the call returns TRUE, and the 2 in value with the
     text in out tells that bar is not installed. */
  g_assert_true (addon_manager_call_start_sync (fixture->proxy, "bar", &value, &out, NULL, &error));
  g_assert_cmpint (value, ==, 2);
  g_assert_cmpstr (out, ==, "not installed: bar\n");
  g_clear_pointer (&out, g_free);

  /* "old" comes from the parameters of the test case. */
  g_assert_true (addon_manager_call_list_sync (fixture->proxy, "all", &value, &out, NULL, &error));
  g_assert_cmpint (value, ==, 0);
  g_assert_cmpstr (out, ==, "foo installed\nold running\n");
  g_free (out);
}

static void
test_scripted (Fixture *fixture, gconstpointer parameters)
{
  GError *error = NULL;
  gint value = -1;
  gchar *out = NULL;
  gchar **manifest = NULL, **package = NULL, **signing = NULL, *architecture = NULL;
  const gchar *versions[] = { "7", NULL };

  (void) parameters;

  /* The arguments are the method, the value and the output that its next call gives, whatever the
     rules would say. */
  mock_control (fixture, "SetReply",
                g_variant_new ("(sis)", "install", 8, "cannot save the registry: full\n"));
  g_assert_true (addon_manager_call_install_sync (fixture->proxy, "foo", &value, &out, NULL, &error));
  g_assert_cmpint (value, ==, 8);
  g_assert_cmpstr (out, ==, "cannot save the registry: full\n");
  g_clear_pointer (&out, g_free);

  /* GLib maps this well-known error name to its own domain and code, so the caller can compare
     those instead of the text. */
  mock_control (fixture, "SetError",
                g_variant_new ("(sss)", "start", "org.freedesktop.DBus.Error.AccessDenied", "not you"));
  g_assert_false (addon_manager_call_start_sync (fixture->proxy, "foo", &value, &out, NULL, &error));
  g_assert_error (error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
  /* out was cleared after the install, so NULL shows that the failed call stored nothing. */
  g_assert_null (out);
  /* A GError pointer must be NULL again before it is passed to another call. */
  g_clear_error (&error);

  /* "^as" builds a string array from a NULL-terminated C array, so one versions array serves for
     the three lists. */
  mock_control (fixture, "SetFormats",
                g_variant_new ("(i^as^as^ass)", 0, versions, versions, versions, "arm64"));
  g_assert_true (addon_manager_call_formats_sync (fixture->proxy, &value, &manifest, &package, &signing,
                                                  &architecture, NULL, &error));
  g_assert_cmpint (value, ==, 0);
  g_assert_cmpstrv (manifest, versions);
  g_assert_cmpstrv (signing, versions);
  g_assert_cmpstr (architecture, ==, "arm64");
  g_strfreev (manifest);
  g_strfreev (package);
  g_strfreev (signing);
  g_free (architecture);

  /* Back to the rules: the scripted install changed nothing. */
  mock_control (fixture, "ClearScript", NULL);
  g_assert_true (addon_manager_call_start_sync (fixture->proxy, "foo", &value, &out, NULL, &error));
  /* The same answer as for bar in test_rules, which was never installed either. */
  g_assert_cmpint (value, ==, 2);
  g_assert_cmpstr (out, ==, "not installed: foo\n");
  g_free (out);
}

int
main (int argc, char **argv)
{
  /* Takes GLib's own test options out of argv, so the count below sees just this program's
     arguments. */
  g_test_init (&argc, &argv, NULL);
  if (argc != 2 && argc != 3)
    {
      g_printerr ("usage: %s TEMPLATE [PYTHON]\n", argv[0]);
      return 2;
    }
  template_path = argv[1];
  if (argc == 3)
    python = argv[2];

  /* The JSON text reaches the set-up as its parameters and goes to the mock's command line: one
     add-on already running here, none in the scripted case. */
  g_test_add ("/mock/rules", Fixture, "{\"addons\": {\"old\": \"running\"}}", fixture_set_up, test_rules,
              fixture_tear_down);
  g_test_add ("/mock/scripted", Fixture, "{}", fixture_set_up, test_scripted, fixture_tear_down);
  return g_test_run ();
}
