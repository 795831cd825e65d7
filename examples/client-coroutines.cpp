// A client in C++ written with coroutines: asks the add-on manager on the
// session bus for its formats and to install an add-on, both at once, and
// prints what install answered.
//
//   usage: client-coroutines NAME
//
// Build: c++ -std=c++20 client-coroutines.cpp $(pkg-config --cflags --libs addonmanager-1)
#include "task.hpp"

#include <addonmanager.hpp>

#include <chrono>
#include <iostream>

namespace {

using namespace std::chrono_literals;

void
report (const char *method, const addon_manager::Error &error)
{
  std::cerr << "client-coroutines: " << method << " failed: "
            << (error.is_remote () ? error.dbus_name () + ": " + error.message () : error.message ()) << "\n";
}

example::Task<int>
run (const char *name)
{
  // Each step goes on in this thread's main context once its outcome is
  // there; the loop runs meanwhile.
  auto client = co_await addon_manager::Client::create_async (G_BUS_TYPE_SESSION, "com.trel.AddonManager",
                                                              "/com/trel/AddonManager");
  if (!client)
    {
      std::cerr << "client-coroutines: " << client.error ().message () << "\n";
      co_return 1;
    }

  // Both calls are on their way before the next co_await; each may take
  // 20 s at most.
  auto formats = client->formats_async (20s);
  auto reply = co_await client->install_async (name, 20s);
  if (!reply)
    {
      report ("install", reply.error ());
      co_return 1;
    }
  auto known = co_await formats;
  if (!known)
    {
      report ("formats", known.error ());
      co_return 1;
    }

  // A non-zero value is an answer too: only a failed call gives an error.
  std::cout << "value: " << reply->value << "\n"
            << "stdout: " << reply->stdout_text << "\n";
  co_return 0;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      std::cerr << "usage: " << argv[0] << " NAME\n";
      return 2;
    }

  // The coroutine runs in the loop until it is done, or until SIGINT or
  // SIGTERM, which destroy it, and so cancel what it awaits.
  example::Task<int> task = run (argv[1]);
  task.start ();
  addon_manager::Runner runner;
  runner.run ([&] { return task.done (); });
  return task.done () ? task.result () : 1;
}
