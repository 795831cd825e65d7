/* A program built against the installed library with pkg-config alone, by
 * tests/test-install.py. It prints what it finds, and where the dynamic
 * loader found the library, for the test to check. */
#define _GNU_SOURCE /* dladdr */
#include <addonmanager.h>

#include <dlfcn.h>
#include <stdio.h>

/* The version macros work in the preprocessor, where a program uses them. */
#if !ADDON_MANAGER_CHECK_VERSION(0, 1, 0)
#error "ADDON_MANAGER_CHECK_VERSION (0, 1, 0) is false: the first release was 0.1.0"
#endif

/* Versions around the headers' own, each asked of ADDON_MANAGER_CHECK_VERSION;
 * the test compares the answers with its own. */
#define AROUND(major, minor, micro)                                                                          \
  {                                                                                                          \
    ADDON_MANAGER_MAJOR_VERSION + (major), ADDON_MANAGER_MINOR_VERSION + (minor),                            \
        ADDON_MANAGER_MICRO_VERSION + (micro),                                                               \
        ADDON_MANAGER_CHECK_VERSION (ADDON_MANAGER_MAJOR_VERSION + (major),                                  \
                                     ADDON_MANAGER_MINOR_VERSION + (minor),                                  \
                                     ADDON_MANAGER_MICRO_VERSION + (micro))                                  \
  }
static const struct
{
  int major, minor, micro, result;
} checks[] = {
  AROUND (0, 0, 0),   AROUND (0, 0, 1),  AROUND (0, 0, -1),   AROUND (0, 1, 0),
  AROUND (0, 1, -5),  AROUND (0, -1, 0), AROUND (0, -1, 99),  AROUND (1, 0, 0),
  AROUND (1, -1, -1), AROUND (-1, 0, 0), AROUND (-1, 99, 99), AROUND (0, 0, 99),
};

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
  printf ("version=%d.%d.%d\n", ADDON_MANAGER_MAJOR_VERSION, ADDON_MANAGER_MINOR_VERSION,
          ADDON_MANAGER_MICRO_VERSION);
  for (size_t i = 0; i < sizeof checks / sizeof checks[0]; i++)
    printf ("check %d.%d.%d=%d\n", checks[i].major, checks[i].minor, checks[i].micro, checks[i].result);
  return 0;
}
