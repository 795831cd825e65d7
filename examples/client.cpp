// A minimal client in C++: asks the add-on manager on the session bus to
// install an add-on, and prints what it answered.
//
//   usage: client NAME
//
// Build: c++ -std=c++20 client.cpp $(pkg-config --cflags --libs addonmanager-1)
#include <addonmanager.hpp>

#include <chrono>
#include <iostream>

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      std::cerr << "usage: " << argv[0] << " NAME\n";
      return 2;
    }

  auto client =
      addon_manager::Client::create (G_BUS_TYPE_SESSION, "com.trel.AddonManager", "/com/trel/AddonManager");
  if (!client)
    {
      std::cerr << "client: " << client.error ().message () << "\n";
      return 1;
    }

  // Blocks until the service answers, 20 s at most. A non-zero value is an
  // answer too: only a failed call gives an error.
  auto reply = client->install (argv[1], std::chrono::seconds (20));
  if (!reply)
    {
      const auto &error = reply.error ();
      std::cerr << "client: install failed: "
                << (error.is_remote () ? error.dbus_name () + ": " + error.message () : error.message ())
                << "\n";
      return 1;
    }

  std::cout << "value: " << reply->value << "\n"
            << "stdout: " << reply->stdout_text << "\n";
  return 0;
}
