// The C++ header, installed beside the C one, compiles and links from the
// installed files alone.
#include <addonmanager.hpp>

#include <cstdio>

int
main ()
{
  std::printf ("interface=%s\n", addon_manager_interface_info ()->name);
  return 0;
}
