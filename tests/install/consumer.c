/* A program built against the installed library with pkg-config alone, by
 * tests/test-install.py. It prints what it finds, and where the dynamic
 * loader found the library, for the test to check. */
#define _GNU_SOURCE /* dladdr */
#include <addonmanager.h>

#include <dlfcn.h>
#include <stdio.h>

int
main (void)
{
  GDBusInterfaceInfo *info = addon_manager_interface_info ();
  guint n_methods = 0;
  while (info->methods[n_methods] != NULL)
    n_methods++;

  Dl_info where = { 0 };
  if (dladdr ((void *) addon_manager_interface_info, &where) == 0 || where.dli_fname == NULL)
    {
      fprintf (stderr, "consumer: dladdr found no library\n");
      return 1;
    }

  AddonManager *skeleton = addon_manager_skeleton_new ();
  printf ("interface=%s\nmethods=%u\ntype=%s\nskeleton=%s\nlibrary=%s\n", info->name, n_methods,
          g_type_name (addon_manager_get_type ()), G_OBJECT_TYPE_NAME (skeleton), where.dli_fname);
  g_object_unref (skeleton);
  return 0;
}
