/* libaddonmanager: typed access to the com.trel.AddonManager D-Bus interface,
 * from either end of a connection.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#ifndef ADDON_MANAGER_H
#define ADDON_MANAGER_H

#include <gio/gio.h>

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
 */
ADDON_MANAGER_EXPORT
GDBusInterfaceInfo *addon_manager_interface_info      (void);

/**
 * addon_manager_override_properties:
 * @klass: the class of a type that implements #AddonManager
 * @property_id_begin: the first property id free for the interface
 *
 * Overrides the interface's properties in @klass. `com.trel.AddonManager`
 * has no properties, so this installs and overrides nothing.
 *
 * Returns: @property_id_begin - 1, the last property id the interface's
 *   properties take (unsigned arithmetic: 0 gives %G_MAXUINT).
 */
ADDON_MANAGER_EXPORT
guint               addon_manager_override_properties (GObjectClass *klass,
                                                       guint         property_id_begin);

/* ------------------------------------------------------------------------ */
/* The AddonManager interface                                               */

#define ADDON_TYPE_MANAGER            (addon_manager_get_type ())
#define ADDON_MANAGER(o)              (G_TYPE_CHECK_INSTANCE_CAST ((o), ADDON_TYPE_MANAGER, AddonManager))
#define ADDON_IS_MANAGER(o)           (G_TYPE_CHECK_INSTANCE_TYPE ((o), ADDON_TYPE_MANAGER))
#define ADDON_MANAGER_GET_IFACE(o)    (G_TYPE_INSTANCE_GET_INTERFACE ((o), ADDON_TYPE_MANAGER, AddonManagerIface))

/**
 * AddonManager:
 *
 * An object that speaks `com.trel.AddonManager`: an #AddonManagerProxy on
 * the client side, an #AddonManagerSkeleton on the service side.
 */
typedef struct _AddonManager      AddonManager;
typedef struct _AddonManagerIface AddonManagerIface;

/**
 * AddonManagerIface:
 * @parent_iface: the parent interface
 * @handle_formats: class handler of #AddonManager::handle-formats
 * @handle_info: class handler of #AddonManager::handle-info
 * @handle_install: class handler of #AddonManager::handle-install
 * @handle_list: class handler of #AddonManager::handle-list
 * @handle_preinstall: class handler of #AddonManager::handle-preinstall
 * @handle_start: class handler of #AddonManager::handle-start
 * @handle_stop: class handler of #AddonManager::handle-stop
 * @handle_uninstall: class handler of #AddonManager::handle-uninstall
 *
 * The class structure of #AddonManager: one handler slot per method, in
 * alphabetical order. A class derived from #AddonManagerSkeleton may fill
 * slots to take calls; a slot that returns %TRUE has taken the call and
 * must complete the invocation exactly once.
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
 * Registers the #AddonManager interface on the first call.
 *
 * Returns: the #GType of the #AddonManager interface.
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
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `install` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_install() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-preinstall:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `preinstall` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_preinstall() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-uninstall:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `uninstall` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_uninstall() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-start:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `start` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_start() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-stop:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * Emitted when a client calls the `stop` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_stop() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-list:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to list: a command the service understands
 *
 * Emitted when a client calls the `list` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_list() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-info:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to tell about: a command the service understands
 *
 * Emitted when a client calls the `info` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_info() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManager::handle-formats:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 *
 * Emitted when a client calls the `formats` method.
 *
 * A handler that takes the call returns %TRUE and answers @invocation
 * exactly once, at once or later, with addon_manager_complete_formats() or an
 * error return of #GDBusMethodInvocation.
 *
 * Returns: %TRUE if the handler has taken the call, %FALSE to leave it to
 *   the next handler.
 */

/**
 * AddonManagerIface::handle_install:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of #AddonManager::handle-install, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_preinstall:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of #AddonManager::handle-preinstall, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_uninstall:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of #AddonManager::handle-uninstall, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_start:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of #AddonManager::handle-start, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_stop:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @name: the add-on's name
 *
 * The class handler of #AddonManager::handle-stop, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_list:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to list: a command the service understands
 *
 * The class handler of #AddonManager::handle-list, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_info:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 * @command: what to tell about: a command the service understands
 *
 * The class handler of #AddonManager::handle-info, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/**
 * AddonManagerIface::handle_formats:
 * @object: the #AddonManagerSkeleton the call came to
 * @invocation: (transfer none): the incoming call
 *
 * The class handler of #AddonManager::handle-formats, run after the handlers
 * connected with g_signal_connect(); it takes the call as they do.
 *
 * Returns: %TRUE if the call was taken, %FALSE otherwise.
 */

/* ------------------------------------------------------------------------ */
/* The client side: AddonManagerProxy                                       */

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
 * The client's object for `com.trel.AddonManager`: a #GDBusProxy that
 * implements #AddonManager. Its fields are private.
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
 * The class structure of #AddonManagerProxy.
 */
struct _AddonManagerProxyClass
{
  GDBusProxyClass parent_class;
};

/**
 * addon_manager_proxy_get_type:
 *
 * Returns: the #GType of #AddonManagerProxy, registered on the first call.
 */
ADDON_MANAGER_EXPORT
GType addon_manager_proxy_get_type (void) G_GNUC_CONST;

G_DEFINE_AUTOPTR_CLEANUP_FUNC (AddonManagerProxy, g_object_unref)

/**
 * addon_manager_proxy_new:
 * @connection: the connection the service is on
 * @flags: flags for the underlying #GDBusProxy
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the proxy is ready or has failed
 * @user_data: data for @callback
 *
 * Starts creating a proxy for `com.trel.AddonManager` on @connection. Call
 * addon_manager_proxy_new_finish() from @callback.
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
 * @res: the #GAsyncResult given to the callback of addon_manager_proxy_new()
 * @error: return location for a #GError, or %NULL
 *
 * Finishes creating a proxy.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_proxy_new_finish         (GAsyncResult        *res,
                                                      GError             **error);

/**
 * addon_manager_proxy_new_sync:
 * @connection: the connection the service is on
 * @flags: flags for the underlying #GDBusProxy
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Creates a proxy for `com.trel.AddonManager` on @connection, blocking the
 * calling thread until it is ready.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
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
 * @flags: flags for the underlying #GDBusProxy
 * @name: the service's bus name
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the proxy is ready or has failed
 * @user_data: data for @callback
 *
 * Like addon_manager_proxy_new(), but on the message bus of @bus_type.
 * Call addon_manager_proxy_new_for_bus_finish() from @callback.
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
 * @res: the #GAsyncResult given to the callback of
 *   addon_manager_proxy_new_for_bus()
 * @error: return location for a #GError, or %NULL
 *
 * Finishes creating a proxy.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
 */
ADDON_MANAGER_EXPORT
AddonManager *addon_manager_proxy_new_for_bus_finish (GAsyncResult        *res,
                                                      GError             **error);

/**
 * addon_manager_proxy_new_for_bus_sync:
 * @bus_type: the message bus the service is on
 * @flags: flags for the underlying #GDBusProxy
 * @name: the service's bus name
 * @object_path: the object path of the service's object
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Like addon_manager_proxy_new_sync(), but on the message bus of @bus_type.
 *
 * Returns: (transfer full) (type AddonManagerProxy) (nullable): the new
 *   proxy, or %NULL with @error set.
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
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `install` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_install             (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_install_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_install().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_install_finish      (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_install_sync:
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `install` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `preinstall` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_preinstall                (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_preinstall_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_preinstall().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_preinstall_finish         (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_preinstall_sync:
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `preinstall` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `uninstall` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_uninstall                 (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_uninstall_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_uninstall().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_uninstall_finish          (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_uninstall_sync:
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `uninstall` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `start` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_start                     (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_start_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_start().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_start_finish              (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_start_sync:
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `start` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `stop` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_stop                      (AddonManager         *proxy,
                                                 const gchar          *name,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_stop_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_stop().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_stop_finish               (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_stop_sync:
 * @proxy: an #AddonManagerProxy
 * @name: the add-on's name
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `stop` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @command: what to list: a command the service understands
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `list` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_list                      (AddonManager         *proxy,
                                                 const gchar          *command,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_list_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_list().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_list_finish               (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_list_sync:
 * @proxy: an #AddonManagerProxy
 * @command: what to list: a command the service understands
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `list` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @command: what to tell about: a command the service understands
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `info` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_info                      (AddonManager         *proxy,
                                                 const gchar          *command,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_info_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_info().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
 */
ADDON_MANAGER_EXPORT
gboolean addon_manager_call_info_finish               (AddonManager         *proxy,
                                                 gint                 *out_value,
                                                 gchar               **out_stdout,
                                                 GAsyncResult         *res,
                                                 GError              **error);

/**
 * addon_manager_call_info_sync:
 * @proxy: an #AddonManagerProxy
 * @command: what to tell about: a command the service understands
 * @out_value: (out) (optional): return location for the reply's value
 * @out_stdout: (out) (optional) (transfer full): return location for the
 *   reply's output; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `info` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (nullable) (scope async): called when the call has ended
 * @user_data: data for @callback
 *
 * Starts calling the `formats` method.
 */
ADDON_MANAGER_EXPORT
void     addon_manager_call_formats             (AddonManager         *proxy,
                                                 GCancellable         *cancellable,
                                                 GAsyncReadyCallback   callback,
                                                 gpointer              user_data);

/**
 * addon_manager_call_formats_finish:
 * @proxy: the #AddonManagerProxy that started the call
 * @out_value: (out) (optional): return location for the reply's value
 * @out_manifest_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the manifest versions; free with g_strfreev()
 * @out_package_format_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the package format versions; free with g_strfreev()
 * @out_signing_method_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the signing method versions; free with g_strfreev()
 * @out_architecture: (out) (optional) (transfer full): return location for
 *   the architecture; free with g_free()
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with addon_manager_call_formats().
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * @proxy: an #AddonManagerProxy
 * @out_value: (out) (optional): return location for the reply's value
 * @out_manifest_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the manifest versions; free with g_strfreev()
 * @out_package_format_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the package format versions; free with g_strfreev()
 * @out_signing_method_versions: (out) (optional) (transfer full) (array zero-terminated=1):
 *   return location for the signing method versions; free with g_strfreev()
 * @out_architecture: (out) (optional) (transfer full): return location for
 *   the architecture; free with g_free()
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Calls the `formats` method and blocks until the reply arrives.
 *
 * Returns: %TRUE if the reply arrived, %FALSE with @error set otherwise.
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
 * #GDBusInterfaceSkeleton that implements #AddonManager. Each incoming
 * call is emitted as the method's "handle-" signal; export it with
 * g_dbus_interface_skeleton_export(). Its fields are private.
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
 * The class structure of #AddonManagerSkeleton.
 */
struct _AddonManagerSkeletonClass
{
  GDBusInterfaceSkeletonClass parent_class;
};

/**
 * addon_manager_skeleton_get_type:
 *
 * Returns: the #GType of #AddonManagerSkeleton, registered on the first
 *   call.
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
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-install
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers an `install` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_install    (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_preinstall:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-preinstall
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `preinstall` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_preinstall (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_uninstall:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-uninstall
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers an `uninstall` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_uninstall  (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_start:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-start
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `start` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_start      (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_stop:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-stop
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `stop` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_stop       (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_list:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-list
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers a `list` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_list       (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_info:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-info
 * @invocation: (transfer full): the invocation received with the signal;
 *   consumed
 * @value: the reply's value
 * @stdout_text: the reply's output, valid UTF-8
 *
 * Answers an `info` call.
 */
ADDON_MANAGER_EXPORT
void addon_manager_complete_info       (AddonManager          *object,
                                        GDBusMethodInvocation *invocation,
                                        gint                   value,
                                        const gchar           *stdout_text);

/**
 * addon_manager_complete_formats:
 * @object: the #AddonManagerSkeleton that emitted #AddonManager::handle-formats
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
 * Answers a `formats` call.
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
