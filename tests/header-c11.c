/* The public header stands alone in strict C11: it compiles with nothing
 * included before it, and its types and prototypes are usable from C. */
#include "addonmanager.h"

/* Functions of each family, taken by address into pointers of the type a C
 * caller expects, so a prototype that drifts fails to compile. */
static GType (*const type_fns[]) (void) = {
  addon_manager_get_type,
  addon_manager_proxy_get_type,
  addon_manager_skeleton_get_type,
};

static GDBusInterfaceInfo *(*const interface_info) (void) = addon_manager_interface_info;
static guint (*const override_properties) (GObjectClass *, guint) = addon_manager_override_properties;

static AddonManager *(*const proxy_new_sync) (GDBusConnection *, GDBusProxyFlags, const gchar *,
                                              const gchar *, GCancellable *,
                                              GError **) = addon_manager_proxy_new_sync;
static AddonManager *(*const proxy_new_for_bus_finish) (GAsyncResult *,
                                                        GError **) = addon_manager_proxy_new_for_bus_finish;
static AddonManager *(*const skeleton_new) (void) = addon_manager_skeleton_new;

static void (*const call_install) (AddonManager *, const gchar *, GCancellable *, GAsyncReadyCallback,
                                   gpointer) = addon_manager_call_install;
static gboolean (*const call_list_finish) (AddonManager *, gint *, gchar **, GAsyncResult *,
                                           GError **) = addon_manager_call_list_finish;
static gboolean (*const call_formats_sync) (AddonManager *, gint *, gchar ***, gchar ***, gchar ***, gchar **,
                                            GCancellable *, GError **) = addon_manager_call_formats_sync;

static void (*const complete_stop) (AddonManager *, GDBusMethodInvocation *, gint,
                                    const gchar *) = addon_manager_complete_stop;
static void (*const complete_formats) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *const *,
                                       const gchar *const *, const gchar *const *,
                                       const gchar *) = addon_manager_complete_formats;

/* A class handler of the kind a class derived from the skeleton puts in a
 * slot. */
static gboolean
handle_info (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *command)
{
  (void) object;
  (void) invocation;
  (void) command;
  return FALSE;
}

int
main (void)
{
  /* The cleanups the header declares for the types callers own. */
  g_autoptr (AddonManager) object = NULL;
  g_autoptr (AddonManagerProxy) proxy = NULL;
  g_autoptr (AddonManagerSkeleton) skeleton = NULL;
  AddonManagerIface iface = { 0 };
  const void *used[] = {
    (const void *) type_fns,
    (const void *) &interface_info,
    (const void *) &override_properties,
    (const void *) &proxy_new_sync,
    (const void *) &proxy_new_for_bus_finish,
    (const void *) &skeleton_new,
    (const void *) &call_install,
    (const void *) &call_list_finish,
    (const void *) &call_formats_sync,
    (const void *) &complete_stop,
    (const void *) &complete_formats,
  };

  iface.handle_info = handle_info;
  (void) used;
  return iface.handle_info != NULL && object == NULL && proxy == NULL && skeleton == NULL ? 0 : 1;
}
