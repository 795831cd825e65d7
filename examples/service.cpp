// A minimal service in C++: owns com.trel.AddonManager on the session bus
// and answers install and formats; calls of the other methods get the D-Bus
// error UnknownMethod. Runs until SIGTERM or SIGINT, or for SECONDS seconds
// when given.
//
//   usage: service [SECONDS]
//
// Build: c++ -std=c++20 service.cpp $(pkg-config --cflags --libs addonmanager-1)
#include <addonmanager.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

int
main (int argc, char **argv)
{
  const auto seconds = argc > 1 ? std::strtoul (argv[1], nullptr, 10) : 0ul;

  // A handler answers at once by returning its reply; one that takes an
  // addon_manager::Call instead may answer later.
  addon_manager::Service service;
  service.on_install ([] (const std::string &name) {
    return addon_manager::Reply{ 0, "installed " + name };
  });
  service.on_formats ([] {
    return addon_manager::Formats{ 0, { "1", "2" }, { "1" }, { "sha256-rsa" }, "noarch" };
  });

  // Export before the name is ours, so that whoever sees the name finds
  // the object.
  auto bus = addon_manager::Connection::session ();
  if (!bus)
    {
      std::cerr << "service: no session bus: " << bus.error ().message () << "\n";
      return 1;
    }
  if (auto exported = service.export_on (bus->get (), "/com/trel/AddonManager"); !exported)
    {
      std::cerr << "service: cannot export: " << exported.error ().message () << "\n";
      return 1;
    }

  // Runs until SIGTERM or SIGINT (status 0), or until the name is lost.
  addon_manager::Runner runner;
  auto name = addon_manager::NameOwner::own (
      bus->get (), "com.trel.AddonManager", [] {},
      [&runner] (GDBusConnection *, const std::string &lost) {
        std::cerr << "service: cannot own " << lost << "\n";
        runner.stop (1);
      });
  if (seconds > 0)
    runner.stop_after (std::chrono::seconds (seconds));
  return runner.run ();
}
