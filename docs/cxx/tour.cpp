// The code of the C++ reference's main page (mainpage.md), which Doxygen
// quotes between the //! [name] markers. It is compiled with the reference
// so that the tour keeps up with the headers; nothing here runs.
#include <addonmanager.hpp>

#include <string>

namespace tour {

//! [client-sync]
int
install_sync (const char *name)
{
  auto client =
      addon_manager::Client::create (G_BUS_TYPE_SESSION, "com.trel.AddonManager", "/com/trel/AddonManager");
  if (!client)
    {
      g_printerr ("%s\n", client.error ().message ().c_str ());
      return 1;
    }

  // Blocks until the service answers.
  addon_manager::Expected<addon_manager::Reply> reply = client->install (name);
  if (!reply)
    {
      const addon_manager::Error &error = reply.error ();
      if (error.is_remote ())
        g_printerr ("install: %s: %s\n", error.dbus_name ().c_str (), error.message ().c_str ());
      else
        g_printerr ("install: %s\n", error.message ().c_str ());
      return 1;
    }
  // A non-zero value is the service's answer, not a failure.
  g_print ("%d\n%s", reply->value, reply->stdout_text.c_str ());
  return 0;
}
//! [client-sync]

//! [client-async]
void
install_async (const addon_manager::Client &client, const char *name)
{
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);

  // Returns at once; the callable runs in this thread's thread-default
  // main context (here the global default one), inside the loop below.
  client.install_async (name, [loop] (addon_manager::Expected<addon_manager::Reply> reply) {
    if (reply)
      g_print ("%d\n%s", reply->value, reply->stdout_text.c_str ());
    else
      g_printerr ("install: %s\n", reply.error ().message ().c_str ());
    g_main_loop_quit (loop);
  });
  g_main_loop_run (loop);
  g_main_loop_unref (loop);
}
//! [client-async]

//! [service]
addon_manager::Service
make_service ()
{
  addon_manager::Service service;

  // Answers at once: what the handler returns is the reply.
  service.on_install ([] (const std::string &name) {
    return addon_manager::Reply{ 0, "installed " + name + "\n" };
  });

  // Takes the call: it must be answered once, now or later, from any
  // thread. A Call that goes away unanswered answers Failed.
  service.on_start ([] (addon_manager::Call call, const std::string &name) {
    if (name.empty ())
      call.fail ("org.freedesktop.DBus.Error.InvalidArgs", "No add-on name given");
    else
      call.reply (0, "started " + name + "\n");
  });

  // Methods without a handler answer org.freedesktop.DBus.Error.UnknownMethod.
  return service;
}
//! [service]

//! [export]
bool
export_service (addon_manager::Service &service, GDBusConnection *connection)
{
  // From now on the handlers run in this thread's thread-default main
  // context.
  addon_manager::Expected<void> exported = service.export_on (connection, "/com/trel/AddonManager");
  if (!exported)
    g_printerr ("export: %s\n", exported.error ().message ().c_str ());
  return exported.has_value ();
}
//! [export]

//! [owners]
int
formats_on_own_connection ()
{
  addon_manager::ErrorPtr error;
  addon_manager::ObjectPtr<GDBusConnection> bus (
      g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, addon_manager::out_ptr (error)));
  if (!bus)
    {
      g_printerr ("session bus: %s\n", error->message);
      return 1;
    }

  auto client = addon_manager::Client::create (bus.get (), "com.trel.AddonManager", "/com/trel/AddonManager");
  if (!client)
    return 1;
  auto formats = client->formats ();
  if (!formats)
    return 1;
  for (const std::string &version : formats->manifest_versions)
    g_print ("manifest %s\n", version.c_str ());
  // On the way out client drops its proxy and bus its connection; nothing
  // is freed by hand.
  return 0;
}
//! [owners]

//! [methods]
void
every_string_method (const addon_manager::Client &client, const char *argument)
{
  for (const addon_manager::StringMethodInfo &method : addon_manager::string_methods)
    {
      auto reply = client.call (method.key, argument);
      g_print ("%s: %s\n", method.name,
               reply ? reply->stdout_text.c_str () : reply.error ().message ().c_str ());
    }
}
//! [methods]

} // namespace tour
