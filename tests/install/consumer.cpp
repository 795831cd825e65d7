// The C++ header, installed beside the C one with its parts, compiles and
// links from the installed files alone, and its parts work together: the
// method table, a client that owns no proxy, its error.
#include <addonmanager.hpp>

#include <cstdio>

int
main ()
{
  static_assert (addon_manager::method_count == 8);
  const addon_manager::Client client{ addon_manager::Proxy{} };
  auto reply = client.install ("x");
  if (reply || reply.error ().dbus_name () != addon_manager::failed_error_name)
    {
      std::fprintf (stderr, "a client with no proxy did not fail as it should\n");
      return 1;
    }
  std::printf ("interface=%s\n", addon_manager_interface_info ()->name);
  return 0;
}
