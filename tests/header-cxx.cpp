// The public header stands alone in C++: it compiles with nothing included
// before it, and its types and prototypes are usable from C++.
#include "addonmanager.h"

#include <type_traits>

// Functions of each family have the type a C++ caller expects.
static_assert (std::is_same_v<decltype (&addon_manager_get_type), GType (*) ()>);
static_assert (std::is_same_v<decltype (&addon_manager_interface_info), GDBusInterfaceInfo *(*) ()>);
static_assert (
    std::is_same_v<decltype (&addon_manager_override_properties), guint (*) (GObjectClass *, guint)>);
static_assert (std::is_same_v<decltype (&addon_manager_proxy_new),
                              void (*) (GDBusConnection *, GDBusProxyFlags, const gchar *, const gchar *,
                                        GCancellable *, GAsyncReadyCallback, gpointer)>);
static_assert (std::is_same_v<decltype (&addon_manager_skeleton_new), AddonManager *(*) ()>);
static_assert (std::is_same_v<decltype (&addon_manager_call_uninstall_sync),
                              gboolean (*) (AddonManager *, const gchar *, gint *, gchar **, GCancellable *,
                                            GError **)>);
static_assert (std::is_same_v<decltype (&addon_manager_call_formats_finish),
                              gboolean (*) (AddonManager *, gint *, gchar ***, gchar ***, gchar ***, gchar **,
                                            GAsyncResult *, GError **)>);
static_assert (std::is_same_v<decltype (&addon_manager_complete_install),
                              void (*) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *)>);

// The instance structures begin with their GIO parents.
static_assert (std::is_standard_layout_v<AddonManagerProxy>);
static_assert (std::is_standard_layout_v<AddonManagerSkeleton>);

static gboolean
handle_formats (AddonManager *, GDBusMethodInvocation *)
{
  return FALSE;
}

int
main ()
{
  AddonManagerIface iface = {};
  iface.handle_formats = handle_formats;
  GType (*const type_fns[]) () = { addon_manager_get_type, addon_manager_proxy_get_type,
                                   addon_manager_skeleton_get_type };
  return iface.handle_formats != nullptr && type_fns[2] != nullptr ? 0 : 1;
}
