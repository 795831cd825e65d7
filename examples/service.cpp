// A minimal service in C++: owns com.trel.AddonManager on the session bus
// and answers install and formats; calls of the other methods get the D-Bus
// error UnknownMethod. Runs until SIGTERM or SIGINT, or for SECONDS seconds
// when given.
//
//   usage: service [SECONDS]
//
// Build: c++ -std=c++20 service.cpp $(pkg-config --cflags --libs addonmanager-1)
#include <addonmanager.hpp>
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

struct Context
{
  addon_manager::Service *service;
  GMainLoop *loop;
  int status;
};

gboolean
quit (gpointer data)
{
  g_main_loop_quit (static_cast<Context *> (data)->loop);
  return G_SOURCE_REMOVE;
}

} // namespace

int
main (int argc, char **argv)
{
  const auto seconds = argc > 1 ? static_cast<guint> (std::strtoul (argv[1], nullptr, 10)) : 0u;

  // A handler answers at once by returning its reply; one that takes an
  // addon_manager::Call instead may answer later.
  addon_manager::Service service;
  service.on_install ([] (const std::string &name) {
    return addon_manager::Reply{ 0, "installed " + name };
  });
  service.on_formats ([] {
    return addon_manager::Formats{ 0, { "1", "2" }, { "1" }, { "sha256-rsa" }, "noarch" };
  });

  Context context{ &service, g_main_loop_new (nullptr, FALSE), 0 };

  // Export before the name is ours, so that whoever sees the name finds
  // the object.
  const guint owner = g_bus_own_name (
      G_BUS_TYPE_SESSION, "com.trel.AddonManager", G_BUS_NAME_OWNER_FLAGS_NONE,
      [] (GDBusConnection *connection, const gchar *, gpointer data) {
        auto *context = static_cast<Context *> (data);
        if (auto exported = context->service->export_on (connection, "/com/trel/AddonManager"); !exported)
          {
            std::cerr << "service: cannot export: " << exported.error ().message () << "\n";
            context->status = 1;
            g_main_loop_quit (context->loop);
          }
      },
      nullptr,
      [] (GDBusConnection *, const gchar *name, gpointer data) {
        auto *context = static_cast<Context *> (data);
        std::cerr << "service: cannot own " << name << "\n";
        context->status = 1;
        g_main_loop_quit (context->loop);
      },
      &context, nullptr);
  g_unix_signal_add (SIGTERM, quit, &context);
  g_unix_signal_add (SIGINT, quit, &context);
  if (seconds > 0)
    g_timeout_add_seconds (seconds, quit, &context);

  g_main_loop_run (context.loop);

  g_bus_unown_name (owner);
  service.unexport ();
  g_main_loop_unref (context.loop);
  return context.status;
}
