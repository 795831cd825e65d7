// The D-Bus error names that addonctl reports, its own failures included.
#pragma once

#include "addonmanager.hpp"

#include <string>

namespace addonctl {

enum class Stage
{
  finding,    // finding the address of the message bus
  connecting, // connecting to the bus or the peer, and authenticating
  calling,    // creating the proxy and calling the method
};

// What went wrong, from the C++ API's Error or put together by addonctl.
struct Failure
{
  GQuark domain;
  int code;
  const char *remote_name; // the D-Bus error name a peer sent, or nullptr
  const char *message;     // without GIO's "GDBus.Error:NAME: " prefix

  // The Failure that @error tells of, borrowing its strings.
  static Failure of (const addon_manager::Error &error);
};

// Names the D-Bus error behind @failure, which happened at @stage. A remote
// error carries its own name; a local error of GIO's D-Bus domain has one
// registered; any other local failure gets the standard D-Bus error that
// tells the same story.
std::string dbus_error_name (const Failure &failure, Stage stage);

} // namespace addonctl
