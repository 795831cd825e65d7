// Catching addon_manager::BadExpectedAccess, by that name, in any language
// mode the header supports: under C++23 it is what std::expected's value()
// throws, under C++20 the header's own exception.
#include <addonmanager.hpp>

#include <cstdio>
#include <string>

int
main ()
{
  GError *busy = g_dbus_error_new_for_dbus_error ("com.trel.AddonManager.Error.Busy", "later");
  const addon_manager::Expected<addon_manager::Reply> failed =
      addon_manager::Unexpected (addon_manager::Error::take (busy));
  try
    {
      std::printf ("value %d\n", failed.value ().value);
    }
  catch (const addon_manager::BadExpectedAccess &e)
    {
      const bool ok =
          e.error ().dbus_name () == "com.trel.AddonManager.Error.Busy" && e.error ().message () == "later";
      std::printf ("caught: %s\n", ok ? "the error" : "another error");
      return ok ? 0 : 1;
    }
  catch (...)
    {
      std::printf ("caught something else\n");
      return 1;
    }
  std::printf ("nothing thrown\n");
  return 1;
}
