/* libaddonmanager: typed access to the com.trel.AddonManager D-Bus interface,
 * from either end of a connection.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#ifndef ADDON_MANAGER_H
#define ADDON_MANAGER_H

#include <gio/gio.h>

#include "addonmanager-version.h"

G_BEGIN_DECLS

#if defined(ADDON_MANAGER_COMPILATION) && defined(__GNUC__)
#define ADDON_MANAGER_EXPORT __attribute__ ((visibility ("default"))) extern
#else
#define ADDON_MANAGER_EXPORT extern
#endif

/* ------------------------------------------------------------------------ */
/* The interface description                                                */

/**
 * addon_manager_interface_info:
 *
 * Gets the D-Bus description of the `com.trel.AddonManager` interface: its
 * eight methods, their arguments and annotations.
 *
 * The description is static: it lives as long as the library is loaded.
 * Taking and dropping references on it is harmless; it is never freed.
 *
 * Returns: (transfer none): the interface description, never %NULL; the
 *   same pointer on every call. Do not modify it.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
GDBusInterfaceInfo *addon_manager_interface_info      (void);

/**
 * addon_manager_override_properties:
 * @klass: the class of a type that implements [iface@Addon.Manager]
 * @property_id_begin: the first property id free for the interface
 *
 * Overrides the interface's properties in @klass. `com.trel.AddonManager`
 * has no properties, so this installs and overrides nothing.
 *
 * Returns: @property_id_begin - 1, the last property id the interface's
 *   properties take (unsigned arithmetic: 0 gives %G_MAXUINT).
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
guint               addon_manager_override_properties (GObjectClass *klass,
                                                       guint         property_id_begin);

/* ------------------------------------------------------------------------ */
/* The AddonManager interface                                               */

/**
 * ADDON_TYPE_MANAGER:
 *
 * The `GType` of [iface@Addon.Manager], as addon_manager_get_type() returns it.
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER:
 * @o: an object
 *
 * Casts @o to `AddonManager *`, with a critical warning when it is not
 * a [iface@Addon.Manager].
 *
 * Since: 0.1
 */

/**
 * ADDON_IS_MANAGER:
 * @o: an object, or %NULL
 *
 * Checks whether @o is a [iface@Addon.Manager].
 *
 * Returns: %TRUE if @o is one.
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_GET_IFACE:
 * @o: an object that implements [iface@Addon.Manager]
 *
 * Gets the interface structure `AddonManagerIface` of @o, with its handler slots.
 *
 * Returns: (transfer none): the interface structure.
 *
 * Since: 0.1
 */

#define ADDON_TYPE_MANAGER            (addon_manager_get_type ())
#define ADDON_MANAGER(o)              (G_TYPE_CHECK_INSTANCE_CAST ((o), ADDON_TYPE_MANAGER, AddonManager))
#define ADDON_IS_MANAGER(o)           (G_TYPE_CHECK_INSTANCE_TYPE ((o), ADDON_TYPE_MANAGER))
#define ADDON_MANAGER_GET_IFACE(o)    (G_TYPE_INSTANCE_GET_INTERFACE ((o), ADDON_TYPE_MANAGER, AddonManagerIface))

/**
 * AddonManager:
 *
 * An object that speaks `com.trel.AddonManager`: an [class@Addon.ManagerProxy]
 * on the client side, an [class@Addon.ManagerSkeleton] on the service side.
 * Every function of the library that takes an `AddonManager *` takes
 * either; ADDON_MANAGER() casts to it and ADDON_IS_MANAGER() checks for it.
 *
 * The client calls each method with a start, a finish and a blocking form:
 * [method@Addon.Manager.call_install], [method@Addon.Manager.call_install_finish]
 * and [method@Addon.Manager.call_install_sync], and so on for `preinstall`,
 * `uninstall`, `start`, `stop`, `list`, `info` and `formats`. The service
 * takes each call in a handler of its signal, from
 * [signal@Addon.Manager::handle-install] to
 * [signal@Addon.Manager::handle-formats], and answers it with
 * [method@Addon.Manager.complete_install] to
 * [method@Addon.Manager.complete_formats]. [func@Addon.Manager.interface_info]
 * gives the interface's D-Bus description. The guides
 * [Calling the service](client.html), [Serving the interface](service.html)
 * and [Testing a client](testing.html) show them at work.
 *
 * The call functions need a proxy, the completions a skeleton: the proxy
 * sends what the skeleton's handlers receive.
 *
 * A service may also take calls in the slots of the interface structure,
 * `AddonManagerIface`, in a class derived from [class@Addon.ManagerSkeleton]
 * that implements the interface anew; a slot runs after the handlers
 * connected to the signal and takes the call as they do:
 *
 * ```c
 * typedef struct { AddonManagerSkeleton parent_instance; } MyService;
 * typedef struct { AddonManagerSkeletonClass parent_class; } MyServiceClass;
 *
 * static gboolean
 * my_service_handle_install (AddonManager *object,
 *                            GDBusMethodInvocation *invocation,
 *                            const gchar *name)
 * {
 *   g_autofree gchar *out = g_strdup_printf ("installed: %s\n", name);
 *
 *   addon_manager_complete_install (object, invocation, 0, out);
 *   return TRUE;
 * }
 *
 * static void
 * my_service_iface_init (AddonManagerIface *iface)
 * {
 *   iface->handle_install = my_service_handle_install;
 * }
 *
 * G_DEFINE_TYPE_WITH_CODE (MyService, my_service, ADDON_TYPE_MANAGER_SKELETON,
 *                          G_IMPLEMENT_INTERFACE (ADDON_TYPE_MANAGER,
 *                                                 my_service_iface_init))
 *
 * static void my_service_class_init (MyServiceClass *klass) {}
 * static void my_service_init (MyService *self) {}
 * ```
 *
 * Since: 0.1
 */
typedef struct _AddonManager      AddonManager;
typedef struct _AddonManagerIface AddonManagerIface;

/**
 * AddonManagerIface:
 * @parent_iface: the parent interface
 * @handle_formats: class handler of [signal@Addon.Manager::handle-formats]
 * @handle_info: class handler of [signal@Addon.Manager::handle-info]
 * @handle_install: class handler of [signal@Addon.Manager::handle-install]
 * @handle_list: class handler of [signal@Addon.Manager::handle-list]
 * @handle_preinstall: class handler of [signal@Addon.Manager::handle-preinstall]
 * @handle_start: class handler of [signal@Addon.Manager::handle-start]
 * @handle_stop: class handler of [signal@Addon.Manager::handle-stop]
 * @handle_uninstall: class handler of [signal@Addon.Manager::handle-uninstall]
 *
 * The class structure of [iface@Addon.Manager]: one handler slot per method, in
 * alphabetical order. A class derived from [class@Addon.ManagerSkeleton] may fill
 * slots to take calls; a slot that returns %TRUE has taken the call and
 * must complete the invocation exactly once.
 *
 * Since: 0.1
 */
struct _AddonManagerIface
{
  GTypeInterface parent_iface;

  gboolean (*handle_formats)    (AddonManager          *object,
                                 GDBusMethodInvocation *invocation);
  gboolean (*handle_info)       (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *command);
  gboolean (*handle_install)    (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *name);
  gboolean (*handle_list)       (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *command);
  gboolean (*handle_preinstall) (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *name);
  gboolean (*handle_start)      (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *name);
  gboolean (*handle_stop)       (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *name);
  gboolean (*handle_uninstall)  (AddonManager          *object,
                                 GDBusMethodInvocation *invocation,
                                 const gchar           *name);
};

/**
 * addon_manager_get_type:
 *
 * Registers the [iface@Addon.Manager] interface on the first call.
 *
 * Returns: the `GType` of the [iface@Addon.Manager] interface.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
GType addon_manager_get_type (void) G_GNUC_CONST;

G_DEFINE_AUTOPTR_CLEANUP_FUNC (AddonManager, g_object_unref)

/* The handler signals and the class slots behind them.
 *
 * Each incoming call is emitted as the signal of its method; the first
 * handler that returns %TRUE ends the emission and has taken the call. When
 * none does, the call is answered with the D-Bus error UnknownMethod.
 */

/**
 * AddonManager::handle-install:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `install` method, as
 * [method@Addon.Manager.call_install] and
 * [method@Addon.Manager.call_install_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_install] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_install] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-preinstall:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `preinstall` method, as
 * [method@Addon.Manager.call_preinstall] and
 * [method@Addon.Manager.call_preinstall_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_preinstall] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_preinstall] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-uninstall:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `uninstall` method, as
 * [method@Addon.Manager.call_uninstall] and
 * [method@Addon.Manager.call_uninstall_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_uninstall] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_uninstall] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-start:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `start` method, as
 * [method@Addon.Manager.call_start] and
 * [method@Addon.Manager.call_start_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_start] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_start] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-stop:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `stop` method, as
 * [method@Addon.Manager.call_stop] and
 * [method@Addon.Manager.call_stop_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_stop] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_stop] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-list:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to list: a command the service understands
 *
 * Emitted when a client calls the `list` method, as
 * [method@Addon.Manager.call_list] and
 * [method@Addon.Manager.call_list_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_list] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_list] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-info:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to tell about: a command the service understands
 *
 * Emitted when a client calls the `info` method, as
 * [method@Addon.Manager.call_info] and
 * [method@Addon.Manager.call_info_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_info] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_info] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManager::handle-formats:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 *
 * Emitted when a client calls the `formats` method, as
 * [method@Addon.Manager.call_formats] and
 * [method@Addon.Manager.call_formats_sync] do.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with [method@Addon.Manager.complete_formats] or an
 * error return of [class@Gio.DBusMethodInvocation].
 *
 * A class derived from [class@Addon.ManagerSkeleton] may fill the slot
 * [vfunc@Addon.Manager.handle_formats] instead of connecting a handler.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_install:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of [signal@Addon.Manager::handle-install], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_preinstall:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of [signal@Addon.Manager::handle-preinstall], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_uninstall:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of [signal@Addon.Manager::handle-uninstall], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_start:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of [signal@Addon.Manager::handle-start], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_stop:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of [signal@Addon.Manager::handle-stop], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_list:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to list: a command the service understands
 *
 * The class handler of [signal@Addon.Manager::handle-list], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_info:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to tell about: a command the service understands
 *
 * The class handler of [signal@Addon.Manager::handle-info], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/**
 * AddonManagerIface::handle_formats:
 * @object: the [class@Addon.ManagerSkeleton] the call came to
 * @invocation: (transfer none): the incoming call
 *
 * The class handler of [signal@Addon.Manager::handle-formats], run after the handlers
 * connected with `g_signal_connect()`; it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 *
 * Since: 0.1
 */

/* ------------------------------------------------------------------------ */
/* The client side: AddonManagerProxy                                       */

/**
 * ADDON_TYPE_MANAGER_PROXY:
 *
 * The `GType` of [class@Addon.ManagerProxy], as addon_manager_proxy_get_type() returns it.
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_PROXY:
 * @o: an object
 *
 * Casts @o to `AddonManagerProxy *`, with a critical warning when it is not
 * a [class@Addon.ManagerProxy].
 *
 * Since: 0.1
 */

/**
 * ADDON_IS_MANAGER_PROXY:
 * @o: an object, or %NULL
 *
 * Checks whether @o is a [class@Addon.ManagerProxy].
 *
 * Returns: %TRUE if @o is one.
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_PROXY_CLASS:
 * @k: a class
 *
 * Casts @k to `AddonManagerProxyClass *`, with a critical warning when it is not
 * the class of a [class@Addon.ManagerProxy].
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_PROXY_GET_CLASS:
 * @o: a [class@Addon.ManagerProxy]
 *
 * Gets the class structure `AddonManagerProxyClass` of @o.
 *
 * Returns: (transfer none): the class structure.
 *
 * Since: 0.1
 */

/**
 * ADDON_IS_MANAGER_PROXY_CLASS:
 * @k: a class
 *
 * Checks whether @k is the class of a [class@Addon.ManagerProxy] or of a class derived
 * from it.
 *
 * Returns: %TRUE if it is.
 *
 * Since: 0.1
 */

#define ADDON_TYPE_MANAGER_PROXY         (addon_manager_proxy_get_type ())
#define ADDON_MANAGER_PROXY(o)           (G_TYPE_CHECK_INSTANCE_CAST ((o), ADDON_TYPE_MANAGER_PROXY, AddonManagerProxy))
#define ADDON_MANAGER_PROXY_CLASS(k)     (G_TYPE_CHECK_CLASS_CAST ((k), ADDON_TYPE_MANAGER_PROXY, AddonManagerProxyClass))
#define ADDON_MANAGER_PROXY_GET_CLASS(o) (G_TYPE_INSTANCE_GET_CLASS ((o), ADDON_TYPE_MANAGER_PROXY, AddonManagerProxyClass))
#define ADDON_IS_MANAGER_PROXY(o)        (G_TYPE_CHECK_INSTANCE_TYPE ((o), ADDON_TYPE_MANAGER_PROXY))
#define ADDON_IS_MANAGER_PROXY_CLASS(k)  (G_TYPE_CHECK_CLASS_TYPE ((k), ADDON_TYPE_MANAGER_PROXY))

typedef struct _AddonManagerProxy        AddonManagerProxy;
typedef struct _AddonManagerProxyClass   AddonManagerProxyClass;
typedef struct _AddonManagerProxyPrivate AddonManagerProxyPrivate;

/**
 * AddonManagerProxy:
 *
 * The client's object for `com.trel.AddonManager`: a [class@Gio.DBusProxy]
 * that implements [iface@Addon.Manager]. Its fields are private.
 *
 * Four constructors make one: [ctor@Addon.ManagerProxy.new_for_bus_sync] and
 * [func@Addon.ManagerProxy.new_for_bus] on a message bus,
 * [ctor@Addon.ManagerProxy.new_sync] and [func@Addon.ManagerProxy.new] on a
 * [class@Gio.DBusConnection] of one's own, a peer-to-peer one included. The
 * calls are the methods of [iface@Addon.Manager], from
 * [method@Addon.Manager.call_install] to [method@Addon.Manager.call_formats],
 * each with its `_finish` and `_sync` form. ADDON_MANAGER_PROXY() casts to
 * the type and ADDON_IS_MANAGER_PROXY() checks for it. The guide
 * [Calling the service](client.html) has more.
 *
 * ```c
 * g_autoptr (GError) error = NULL;
 * g_autoptr (AddonManager) proxy = NULL;
 * g_autofree gchar *out = NULL;
 * gint value = 0;
 *
 * proxy = addon_manager_proxy_new_for_bus_sync (G_BUS_TYPE_SESSION,
 *                                               G_DBUS_PROXY_FLAGS_NONE,
 *                                               "com.trel.AddonManager",
 *                                               "/com/trel/AddonManager",
 *                                               NULL, &error);
 * if (proxy != NULL
 *     && addon_manager_call_start_sync (proxy, "foo", &value, &out, NULL, &error))
 *   g_print ("start: %d %s", value, out); // a non-zero value is an answer too
 * else
 *   g_printerr ("start: %s\n", error->message);
 * ```
 *
 * Since: 0.1
 */
struct _AddonManagerProxy
{
  /*< private >*/
  GDBusProxy                parent_instance;
  AddonManagerProxyPrivate *priv;
};

/**
 * AddonManagerProxyClass:
 * @parent_class: the parent class
 *
 * The class structure of [class@Addon.ManagerProxy].
 *
 * Since: 0.1
 */
struct _AddonManagerProxyClass
{
  GDBusProxyClass parent_class;
};

/**
 * addon_manager_proxy_get_type:
 *
 * Returns: the `GType` of [class@Addon.ManagerProxy], registered on the first call.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
GType addon_manager_proxy_get_type (void) G_GNUC_CONST;

G_DEFINE_AUTOPTR_CLEANUP_FUNC (AddonManagerProxy, g_object_unref)

/**
 * addon_manager_proxy_new:
 * @connection: the connection the service is on
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (scope async): called when the proxy is ready or has failed
 * @user_data: data for @callback
 *
 * Starts creating a proxy for `com.trel.AddonManager` on @connection.
 * @callback runs in the thread-default main context of the thread that
 * called this function (see [method@GLib.MainContext.push_thread_default]);
 * call [ctor@Addon.ManagerProxy.new_finish] from it.
 * [ctor@Addon.ManagerProxy.new_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void          addon_manager_proxy_new                (GDBusConnection     *connection,
                                                      GDBusProxyFlags      flags,
                                                      const gchar         *name,
                                                      const gchar         *object_path,
                                                      GCancellable        *cancellable,
                                                      GAsyncReadyCallback  callback,
                                                      gpointer             user_data);

/**
 * addon_manager_proxy_new_finish:
 * @res: the [iface@Gio.AsyncResult] given to the callback of [func@Addon.ManagerProxy.new]
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes creating a proxy started with [func@Addon.ManagerProxy.new],
 * from the callback given to it.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_proxy_new_finish         (GAsyncResult        *res,
                                                      GError             **error);

/**
 * addon_manager_proxy_new_sync:
 * @connection: the connection the service is on
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Creates a proxy for `com.trel.AddonManager` on @connection, blocking the
 * calling thread until it is ready.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_proxy_new_sync           (GDBusConnection     *connection,
                                                      GDBusProxyFlags      flags,
                                                      const gchar         *name,
                                                      const gchar         *object_path,
                                                      GCancellable        *cancellable,
                                                      GError             **error);

/**
 * addon_manager_proxy_new_for_bus:
 * @bus_type: the message bus the service is on
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: the service's bus name
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (scope async): called when the proxy is ready or has failed
 * @user_data: data for @callback
 *
 * Like [func@Addon.ManagerProxy.new], but on the message bus of @bus_type.
 * @callback runs in the thread-default main context of the thread that
 * called this function (see [method@GLib.MainContext.push_thread_default]);
 * call [ctor@Addon.ManagerProxy.new_for_bus_finish] from it.
 * [ctor@Addon.ManagerProxy.new_for_bus_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void          addon_manager_proxy_new_for_bus        (GBusType             bus_type,
                                                      GDBusProxyFlags      flags,
                                                      const gchar         *name,
                                                      const gchar         *object_path,
                                                      GCancellable        *cancellable,
                                                      GAsyncReadyCallback  callback,
                                                      gpointer             user_data);

/**
 * addon_manager_proxy_new_for_bus_finish:
 * @res: the [iface@Gio.AsyncResult] given to the callback of
 *   [func@Addon.ManagerProxy.new_for_bus]
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes creating a proxy started with [func@Addon.ManagerProxy.new_for_bus],
 * from the callback given to it.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_proxy_new_for_bus_finish (GAsyncResult        *res,
                                                      GError             **error);

/**
 * addon_manager_proxy_new_for_bus_sync:
 * @bus_type: the message bus the service is on
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: the service's bus name
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Like [ctor@Addon.ManagerProxy.new_sync], but on the message bus of @bus_type.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_proxy_new_for_bus_sync   (GBusType             bus_type,
                                                      GDBusProxyFlags      flags,
                                                      const gchar         *name,
                                                      const gchar         *object_path,
                                                      GCancellable        *cancellable,
                                                      GError             **error);

/* ------------------------------------------------------------------------ */
/* Client calls
 *
 * Each method has three functions: the start (returns at once; GIO calls
 * @callback in the thread-default main context of the calling thread),
 * its finish (called from that callback) and a sync form that blocks.
 *
 * Finish and sync return %TRUE when a reply arrived and was unpacked. On
 * failure (an error reply, no owner of the bus name, cancellation, a
 * time-out, a reply of the wrong type) they return %FALSE, leave every
 * out-location untouched and set @error to GIO's error, unchanged. A
 * non-zero @out_value is not a failure.
 *
 * Strings and string arrays returned are new copies that the caller frees
 * with g_free() and g_strfreev().
 */

/**
 * addon_manager_call_install:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `install` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_install_finish] from it to get the reply or
 * the error. [method@Addon.Manager.call_install_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_install             (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_install_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_install], from
 * the callback given to it, with the [iface@Gio.AsyncResult] that the
 * callback got. [method@Addon.Manager.call_install_sync] is the blocking
 * form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_install_finish      (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_install_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `install` method and blocks the calling thread until the reply
 * arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_install] and
 * [method@Addon.Manager.call_install_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_install_sync        (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_preinstall:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `preinstall` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_preinstall_finish] from it to get the reply or
 * the error. [method@Addon.Manager.call_preinstall_sync] is the blocking
 * form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_preinstall                (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_preinstall_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_preinstall], from
 * the callback given to it, with the [iface@Gio.AsyncResult] that the
 * callback got. [method@Addon.Manager.call_preinstall_sync] is the blocking
 * form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_preinstall_finish         (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_preinstall_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `preinstall` method and blocks the calling thread until the
 * reply arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_preinstall] and
 * [method@Addon.Manager.call_preinstall_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_preinstall_sync           (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_uninstall:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `uninstall` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_uninstall_finish] from it to get the reply or
 * the error. [method@Addon.Manager.call_uninstall_sync] is the blocking
 * form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_uninstall                 (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_uninstall_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_uninstall], from
 * the callback given to it, with the [iface@Gio.AsyncResult] that the
 * callback got. [method@Addon.Manager.call_uninstall_sync] is the blocking
 * form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_uninstall_finish          (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_uninstall_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `uninstall` method and blocks the calling thread until the
 * reply arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_uninstall] and
 * [method@Addon.Manager.call_uninstall_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_uninstall_sync            (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_start:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `start` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_start_finish] from it to get the reply or the
 * error. [method@Addon.Manager.call_start_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_start                     (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_start_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_start], from the
 * callback given to it, with the [iface@Gio.AsyncResult] that the callback
 * got. [method@Addon.Manager.call_start_sync] is the blocking form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_start_finish              (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_start_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `start` method and blocks the calling thread until the reply
 * arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_start] and
 * [method@Addon.Manager.call_start_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_start_sync                (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_stop:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `stop` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_stop_finish] from it to get the reply or the
 * error. [method@Addon.Manager.call_stop_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_stop                      (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_stop_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_stop], from the
 * callback given to it, with the [iface@Gio.AsyncResult] that the callback
 * got. [method@Addon.Manager.call_stop_sync] is the blocking form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_stop_finish               (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_stop_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `stop` method and blocks the calling thread until the reply
 * arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_stop] and
 * [method@Addon.Manager.call_stop_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_stop_sync                 (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_list:
 * @proxy: an [class@Addon.ManagerProxy]
 * @command: what to list: a command the service understands
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `list` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_list_finish] from it to get the reply or the
 * error. [method@Addon.Manager.call_list_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_list                      (AddonManager         *proxy,
                                                 const gchar          *command,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_list_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_list], from the
 * callback given to it, with the [iface@Gio.AsyncResult] that the callback
 * got. [method@Addon.Manager.call_list_sync] is the blocking form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_list_finish               (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_list_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @command: what to list: a command the service understands
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `list` method and blocks the calling thread until the reply
 * arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_list] and
 * [method@Addon.Manager.call_list_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_list_sync                 (AddonManager         *proxy,
                                                 const gchar          *command,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_info:
 * @proxy: an [class@Addon.ManagerProxy]
 * @command: what to tell about: a command the service understands
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `info` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_info_finish] from it to get the reply or the
 * error. [method@Addon.Manager.call_info_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_info                      (AddonManager         *proxy,
                                                 const gchar          *command,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_info_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_info], from the
 * callback given to it, with the [iface@Gio.AsyncResult] that the callback
 * got. [method@Addon.Manager.call_info_sync] is the blocking form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_info_finish               (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_info_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @command: what to tell about: a command the service understands
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `info` method and blocks the calling thread until the reply
 * arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_info] and
 * [method@Addon.Manager.call_info_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_info_sync                 (AddonManager         *proxy,
                                                 const gchar          *command,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/**
 * addon_manager_call_formats:
 * @proxy: an [class@Addon.ManagerProxy]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `formats` method and returns at once.
 *
 * When the call has ended, @callback runs in the thread-default main
 * context of the thread that called this function (see
 * [method@GLib.MainContext.push_thread_default]); call
 * [method@Addon.Manager.call_formats_finish] from it to get the reply or
 * the error. [method@Addon.Manager.call_formats_sync] is the blocking form.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_formats             (AddonManager         *proxy,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_formats_finish:
 * @proxy: the [class@Addon.ManagerProxy] that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_manifest_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the manifest versions; free with [func@GLib.strfreev]
 * @out_package_format_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the package format versions; free with [func@GLib.strfreev]
 * @out_signing_method_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the signing method versions; free with [func@GLib.strfreev]
 * @out_architecture: (out) (optional) (transfer full): return location for
 *   the architecture; free with [func@GLib.free]
 * @res: the [iface@Gio.AsyncResult] given to the callback
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes a call started with [method@Addon.Manager.call_formats], from
 * the callback given to it, with the [iface@Gio.AsyncResult] that the
 * callback got. [method@Addon.Manager.call_formats_sync] is the blocking
 * form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_formats_finish      (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar              ***out_manifest_versions,
                                                 gchar              ***out_package_format_versions,
                                                 gchar              ***out_signing_method_versions,
                                                 gchar               **out_architecture,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_formats_sync:
 * @proxy: an [class@Addon.ManagerProxy]
 * @out_value: (out) (optional): return location for the reply's value
 * @out_manifest_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the manifest versions; free with [func@GLib.strfreev]
 * @out_package_format_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the package format versions; free with [func@GLib.strfreev]
 * @out_signing_method_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the signing method versions; free with [func@GLib.strfreev]
 * @out_architecture: (out) (optional) (transfer full): return location for
 *   the architecture; free with [func@GLib.free]
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Calls the `formats` method and blocks the calling thread until the reply
 * arrives; the thread's main context does not run meanwhile.
 * [method@Addon.Manager.call_formats] and
 * [method@Addon.Manager.call_formats_finish] are the asynchronous form.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_formats_sync        (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar              ***out_manifest_versions,
                                                 gchar              ***out_package_format_versions,
                                                 gchar              ***out_signing_method_versions,
                                                 gchar               **out_architecture,
                                                 GCancellable         *cancellable,
                                                 GError              **error);

/* ------------------------------------------------------------------------ */
/* The service side: AddonManagerSkeleton                                   */

/**
 * ADDON_TYPE_MANAGER_SKELETON:
 *
 * The `GType` of [class@Addon.ManagerSkeleton], as addon_manager_skeleton_get_type() returns it.
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_SKELETON:
 * @o: an object
 *
 * Casts @o to `AddonManagerSkeleton *`, with a critical warning when it is not
 * a [class@Addon.ManagerSkeleton].
 *
 * Since: 0.1
 */

/**
 * ADDON_IS_MANAGER_SKELETON:
 * @o: an object, or %NULL
 *
 * Checks whether @o is a [class@Addon.ManagerSkeleton].
 *
 * Returns: %TRUE if @o is one.
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_SKELETON_CLASS:
 * @k: a class
 *
 * Casts @k to `AddonManagerSkeletonClass *`, with a critical warning when it is not
 * the class of a [class@Addon.ManagerSkeleton].
 *
 * Since: 0.1
 */

/**
 * ADDON_MANAGER_SKELETON_GET_CLASS:
 * @o: a [class@Addon.ManagerSkeleton]
 *
 * Gets the class structure `AddonManagerSkeletonClass` of @o.
 *
 * Returns: (transfer none): the class structure.
 *
 * Since: 0.1
 */

/**
 * ADDON_IS_MANAGER_SKELETON_CLASS:
 * @k: a class
 *
 * Checks whether @k is the class of a [class@Addon.ManagerSkeleton] or of a class derived
 * from it.
 *
 * Returns: %TRUE if it is.
 *
 * Since: 0.1
 */

#define ADDON_TYPE_MANAGER_SKELETON         (addon_manager_skeleton_get_type ())
#define ADDON_MANAGER_SKELETON(o)           (G_TYPE_CHECK_INSTANCE_CAST ((o), ADDON_TYPE_MANAGER_SKELETON, AddonManagerSkeleton))
#define ADDON_MANAGER_SKELETON_CLASS(k)     (G_TYPE_CHECK_CLASS_CAST ((k), ADDON_TYPE_MANAGER_SKELETON, AddonManagerSkeletonClass))
#define ADDON_MANAGER_SKELETON_GET_CLASS(o) (G_TYPE_INSTANCE_GET_CLASS ((o), ADDON_TYPE_MANAGER_SKELETON, AddonManagerSkeletonClass))
#define ADDON_IS_MANAGER_SKELETON(o)        (G_TYPE_CHECK_INSTANCE_TYPE ((o), ADDON_TYPE_MANAGER_SKELETON))
#define ADDON_IS_MANAGER_SKELETON_CLASS(k)  (G_TYPE_CHECK_CLASS_TYPE ((k), ADDON_TYPE_MANAGER_SKELETON))

typedef struct _AddonManagerSkeleton        AddonManagerSkeleton;
typedef struct _AddonManagerSkeletonClass   AddonManagerSkeletonClass;
typedef struct _AddonManagerSkeletonPrivate AddonManagerSkeletonPrivate;

/**
 * AddonManagerSkeleton:
 *
 * The service's object for `com.trel.AddonManager`: a
 * [class@Gio.DBusInterfaceSkeleton] that implements [iface@Addon.Manager].
 * Its fields are private.
 *
 * [ctor@Addon.ManagerSkeleton.new] makes one; export it on a connection with
 * [method@Gio.DBusInterfaceSkeleton.export]. Each incoming call is emitted
 * as the signal of its method, from [signal@Addon.Manager::handle-install]
 * to [signal@Addon.Manager::handle-formats] (or reaches the slot of a
 * derived class, such as [vfunc@Addon.Manager.handle_install]); the handler
 * that takes it answers with the method's completion, from
 * [method@Addon.Manager.complete_install] to
 * [method@Addon.Manager.complete_formats]. A call that no handler takes is
 * answered with `org.freedesktop.DBus.Error.UnknownMethod`.
 * ADDON_MANAGER_SKELETON() casts to the type and ADDON_IS_MANAGER_SKELETON()
 * checks for it. The guide [Serving the interface](service.html) has more.
 *
 * ```c
 * static gboolean
 * on_stop (AddonManager *skeleton, GDBusMethodInvocation *invocation,
 *          const gchar *name, gpointer user_data)
 * {
 *   g_autofree gchar *out = g_strdup_printf ("stopped: %s\n", name);
 *
 *   addon_manager_complete_stop (skeleton, invocation, 0, out);
 *   return TRUE; // taken: this handler has answered the call
 * }
 *
 * // With a GDBusConnection *connection, from g_bus_own_name() or a
 * // GDBusServer:
 * g_autoptr (GError) error = NULL;
 * AddonManager *skeleton = addon_manager_skeleton_new ();
 *
 * g_signal_connect (skeleton, "handle-stop", G_CALLBACK (on_stop), NULL);
 * if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton),
 *                                        connection, "/com/trel/AddonManager",
 *                                        &error))
 *   g_printerr ("export: %s\n", error->message);
 * ```
 *
 * Since: 0.1
 */
struct _AddonManagerSkeleton
{
  /*< private >*/
  GDBusInterfaceSkeleton       parent_instance;
  AddonManagerSkeletonPrivate *priv;
};

/**
 * AddonManagerSkeletonClass:
 * @parent_class: the parent class
 *
 * The class structure of [class@Addon.ManagerSkeleton].
 *
 * Since: 0.1
 */
struct _AddonManagerSkeletonClass
{
  GDBusInterfaceSkeletonClass parent_class;
};

/**
 * addon_manager_skeleton_get_type:
 *
 * Returns: the `GType` of [class@Addon.ManagerSkeleton], registered on the first
 *   call.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
GType         addon_manager_skeleton_get_type (void) G_GNUC_CONST;

G_DEFINE_AUTOPTR_CLEANUP_FUNC (AddonManagerSkeleton, g_object_unref)

/**
 * addon_manager_skeleton_new:
 *
 * Creates a skeleton, not yet exported anywhere.
 *
 * Returns: (transfer full) (type AddonManagerSkeleton): the new skeleton;
 *   the caller owns its only reference.
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_skeleton_new      (void);

/* ------------------------------------------------------------------------ */
/* Replies
 *
 * A handler that returns %TRUE from a "handle-" signal has taken the call
 * and completes its invocation exactly once, at once or later, with the
 * completion function of the same method (or with one of GIO's
 * g_dbus_method_invocation_return_error() family). Completion consumes the
 * invocation. The strings and arrays passed are copied.
 */

/**
 * addon_manager_complete_install:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-install]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers an `install` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-install] or later; the client gets the
 * reply from [method@Addon.Manager.call_install_finish] or
 * [method@Addon.Manager.call_install_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_install    (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_preinstall:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-preinstall]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `preinstall` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-preinstall] or later; the client gets the
 * reply from [method@Addon.Manager.call_preinstall_finish] or
 * [method@Addon.Manager.call_preinstall_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_preinstall (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_uninstall:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-uninstall]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers an `uninstall` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-uninstall] or later; the client gets the
 * reply from [method@Addon.Manager.call_uninstall_finish] or
 * [method@Addon.Manager.call_uninstall_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_uninstall  (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_start:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-start]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `start` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-start] or later; the client gets the reply
 * from [method@Addon.Manager.call_start_finish] or
 * [method@Addon.Manager.call_start_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_start      (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_stop:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-stop]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `stop` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-stop] or later; the client gets the reply
 * from [method@Addon.Manager.call_stop_finish] or
 * [method@Addon.Manager.call_stop_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_stop       (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_list:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-list]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `list` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-list] or later; the client gets the reply
 * from [method@Addon.Manager.call_list_finish] or
 * [method@Addon.Manager.call_list_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_list       (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_info:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-info]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers an `info` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-info] or later; the client gets the reply
 * from [method@Addon.Manager.call_info_finish] or
 * [method@Addon.Manager.call_info_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_info       (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_formats:
 * @object: the [class@Addon.ManagerSkeleton] that emitted [signal@Addon.Manager::handle-formats]
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @manifest_versions: (array zero-terminated=1): the manifest versions
 * @package_format_versions: (array zero-terminated=1): the package format
 *   versions
 * @signing_method_versions: (array zero-terminated=1): the signing method
 *   versions
 * @architecture: the architecture, valid UTF-8
 *
 * Answers a `formats` call, exactly once, from a handler of
 * [signal@Addon.Manager::handle-formats] or later; the client gets the
 * reply from [method@Addon.Manager.call_formats_finish] or
 * [method@Addon.Manager.call_formats_sync].
 *
 * Since: 0.1
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_formats    (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar *const    *manifest_versions,
                                        const gchar *const    *package_format_versions,
                                        const gchar *const    *signing_method_versions,
                                        const gchar           *architecture);

G_END_DECLS

#endif /* ADDON_MANAGER_H */
