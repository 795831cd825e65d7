/**
 * @file
 * @brief The client side of the C++ API.
 *
 * Part of addonmanager.hpp, which is the header to include: Proxy, the
 * owner of an AddonManagerProxy; Client, which calls the methods through
 * one, sync, with a callable or with a PendingCall to co_await; and the
 * plumbing that issues those calls with their time-outs.
 */
// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/expected.hpp"
#include "addonmanager/methods.hpp"
#include "addonmanager/base.hpp"
#include "addonmanager/pending.hpp"

#include <concepts>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace addon_manager {

inline namespace v1 {

// ---------------------------------------------------------------------------
// The owner of a proxy.

/**
 * @brief Owns one reference on an AddonManagerProxy.
 *
 * Move-only; the reference is dropped when the owner goes away.
 *
 * From the owner it shares with Skeleton and Connection it has:
 * - `AddonManager *get () const`: the object, borrowed; nullptr when empty;
 * - `explicit operator bool () const`: whether an object is owned;
 * - `AddonManager *release ()`: gives the reference to the caller, who must
 *   drop it, and leaves the owner empty;
 * - `void reset ()`: drops the reference held, if any.
 */
class Proxy : public detail::ObjectOwner<AddonManager>
{
public:
  /** @brief Owns nothing. */
  Proxy () noexcept = default;

  /** @brief Takes over a reference the caller owns, e.g. from addon_manager_proxy_new_sync(). */
  [[nodiscard]] static Proxy adopt (AddonManager *proxy) noexcept { return Proxy (proxy); }

  /** @brief Takes a new reference on @p proxy, which stays the caller's too. */
  [[nodiscard]] static Proxy ref (AddonManager *proxy) noexcept
  {
    return Proxy (static_cast<AddonManager *> (g_object_ref (proxy)));
  }

  /** @brief The proxy as a GDBusProxy, borrowed. */
  GDBusProxy *dbus_proxy () const noexcept { return G_DBUS_PROXY (get ()); }

  // get(), release(), reset() and operator bool come from the owner.

private:
  explicit Proxy (AddonManager *adopted) noexcept : ObjectOwner (adopted) {}
};

// ---------------------------------------------------------------------------
// Async plumbing: the finishers of CallState, and the calls with their
// time-outs.

namespace detail {

// Takes over what a formats call handed back, also what a failed one may
// have left behind.
inline Expected<Formats>
formats_from (gboolean ok, gint value, gchar **manifest, gchar **package, gchar **signing,
              gchar *architecture, GError *error)
{
  Formats formats;
  formats.value = value;
  formats.manifest_versions = take_strv (manifest);
  formats.package_format_versions = take_strv (package);
  formats.signing_method_versions = take_strv (signing);
  formats.architecture = take_string (architecture);
  if (!ok)
    return Unexpected (Error::take (error, formats_method.name));
  return formats;
}

// The finishers of CallState: @how is the row of the method.
inline Expected<Reply>
finish_string_row (const void *how, GObject *source, GAsyncResult *result)
{
  const auto &m = *static_cast<const StringMethodInfo *> (how);
  gint value = 0;
  gchar *raw_text = nullptr;
  GError *error = nullptr;
  const gboolean ok = m.finish (ADDON_MANAGER (source), &value, &raw_text, result, &error);
  CharsPtr text (raw_text);
  if (!ok)
    return Unexpected (Error::take (error, m.name));
  return Reply{ value, take_string (text.release ()) };
}

inline Expected<Formats>
finish_formats (const void *, GObject *source, GAsyncResult *result)
{
  gint value = 0;
  gchar **lists[3] = {};
  gchar *architecture = nullptr;
  GError *error = nullptr;
  gboolean ok = formats_method.finish (ADDON_MANAGER (source), &value, &lists[0], &lists[1], &lists[2],
                                       &architecture, result, &error);
  return formats_from (ok, value, lists[0], lists[1], lists[2], architecture, error);
}

// The request of a call: "(s)" with @argument, or "()" when it is
// nullptr; sunk, as the C calls do, so that no early failure of GIO's
// leaks it.
inline VariantPtr
request (const char *argument)
{
  return VariantPtr (g_variant_ref_sink (argument ? g_variant_new ("(s)", argument) : g_variant_new ("()")));
}

// Starts calling @name with @argument (nullptr for none) through @proxy,
// as the C start functions do but with @options' time-out. With @held the
// state has a second reference, the returned handle's; without it the
// state frees itself after @callback ran, and nullptr is returned. A
// client with no proxy reports Error::unreported() of @name.
template <typename R>
CallState<R> *
start_call (AddonManager *proxy, const char *name, const char *argument, const CallOptions &options,
            typename CallState<R>::Finish finish, const void *how, std::unique_ptr<Callback<R>> callback,
            bool held)
{
  auto *state = new CallState<R> (finish, how, held);
  if (callback)
    state->set_callback (std::move (callback));
  if (!proxy)
    state->refuse (Error::unreported (name));
  else
    g_dbus_proxy_call (G_DBUS_PROXY (proxy), name, request (argument).get (), G_DBUS_CALL_FLAGS_NONE,
                       options.timeout_msec (), state->cancellable (options.cancellable (), held),
                       &CallState<R>::ready, state);
  return held ? state : nullptr;
}

/** @brief Whether @p F can take the outcome of a call that gives an R. */
template <typename F, typename R>
concept OutcomeCallable = std::is_invocable_v < std::decay_t<F>
&, Expected < R >> ;

} // namespace detail

// ---------------------------------------------------------------------------
// The client.

/**
 * @brief The proxy flags a Client uses unless told otherwise: the interface has
 * no properties and no signals, so there is nothing to load or follow.
 */
inline constexpr GDBusProxyFlags default_proxy_flags =
    GDBusProxyFlags (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

/**
 * @brief Calls com.trel.AddonManager on one object of one service.
 *
 * Each method comes in three forms:
 *
 *   - sync, `install (name, options)`: blocks the calling thread and
 *     returns an Expected<Reply> (Expected<Formats> for formats);
 *   - async with a callable, `install_async (name, done, options)`:
 *     returns at once; `done`, a callable `void (Expected<Reply>)`, runs
 *     exactly once, also when the call failed, timed out or was
 *     cancelled, and is freed after it ran;
 *   - async with a handle, `install_async (name, options)`: returns a
 *     PendingCall to co_await, or to give a callable with
 *     PendingCall::then(); dropping the handle cancels the call, and
 *     nothing hears of it.
 *
 * `options` (CallOptions) is optional everywhere: a time-out (a
 * `std::chrono` duration), a CancelToken or a `GCancellable *`, or both.
 * Without a time-out a call waits as long as the proxy's default one, as
 * the C functions of addonmanager.h do; the message is the same.
 *
 * @code
 * using namespace std::chrono_literals;
 * auto client = addon_manager::Client::create (G_BUS_TYPE_SESSION, "com.trel.AddonManager",
 *                                              "/com/trel/AddonManager");
 * auto reply = client->install ("foo", 10s);            // sync
 * client->install_async ("foo", [] (auto outcome) {});  // a callable
 * auto again = co_await client->install_async ("foo");  // in a coroutine
 * @endcode
 *
 * **Main contexts.** The callable of an async call runs, and a coroutine
 * awaiting its handle resumes, in the main context that was the calling
 * thread's thread-default one (g_main_context_get_thread_default()) when
 * the call started, from that context's loop: never inside the call that
 * started it. The program must run that context (g_main_loop_run(),
 * Runner). The callable of create_async() runs there too.
 *
 * A call on a client that owns no proxy (a default Proxy, or one moved
 * from or released) fails with Error::unreported() of its method, as does
 * any call that the C layer fails without saying why; an async one
 * reports so from the main loop like any other failure. A non-zero
 * Reply::value is a reply like any other; only a failed call gives an
 * Error.
 *
 * Move-only. Calls may be made from any thread.
 */
class Client
{
public:
  /** @brief Calls through @p proxy, an AddonManagerProxy. */
  explicit Client (Proxy proxy) noexcept : proxy_ (std::move (proxy)) {}

  /**
   * @brief Makes a client for the object at @p object_path of @p bus_name
   * on @p connection, blocking until the proxy is ready.
   *
   * @param connection the connection the service is on
   * @param bus_name the service's bus name; nullptr on a peer-to-peer
   *   connection
   * @param object_path the path of the service's object
   * @param cancellable cancels the making, or nullptr
   * @param flags the proxy's flags
   * @return the client, or the Error
   */
  [[nodiscard]] static Expected<Client> create (GDBusConnection *connection, const char *bus_name,
                                                const char *object_path, GCancellable *cancellable = nullptr,
                                                GDBusProxyFlags flags = default_proxy_flags)
  {
    GError *error = nullptr;
    AddonManager *proxy =
        addon_manager_proxy_new_sync (connection, flags, bus_name, object_path, cancellable, &error);
    return from_proxy (proxy, error, "addon_manager_proxy_new_sync");
  }

  /** @brief Like the connection form, on GIO's shared connection to the message bus of @p bus_type. */
  [[nodiscard]] static Expected<Client> create (GBusType bus_type, const char *bus_name,
                                                const char *object_path, GCancellable *cancellable = nullptr,
                                                GDBusProxyFlags flags = default_proxy_flags)
  {
    GError *error = nullptr;
    AddonManager *proxy =
        addon_manager_proxy_new_for_bus_sync (bus_type, flags, bus_name, object_path, cancellable, &error);
    return from_proxy (proxy, error, "addon_manager_proxy_new_for_bus_sync");
  }

  /**
   * @brief Starts making a client as create() does; @p done, a callable
   * `void (Expected<Client>)`, gets it.
   *
   * @p done runs once, from the loop of the main context that is the
   * calling thread's thread-default one now.
   */
  template <typename F>
  requires detail::OutcomeCallable<F, Client>
  static void create_async (GDBusConnection *connection, const char *bus_name, const char *object_path,
                            F &&done, GCancellable *cancellable = nullptr,
                            GDBusProxyFlags flags = default_proxy_flags)
  {
    make (connection, bus_name, object_path, cancellable, flags,
          detail::make_callback<Client> (std::forward<F> (done)));
  }

  /** @brief Like the connection form of create_async(), on the message bus of @p bus_type. */
  template <typename F>
  requires detail::OutcomeCallable<F, Client>
  static void create_async (GBusType bus_type, const char *bus_name, const char *object_path, F &&done,
                            GCancellable *cancellable = nullptr, GDBusProxyFlags flags = default_proxy_flags)
  {
    make (bus_type, bus_name, object_path, cancellable, flags,
          detail::make_callback<Client> (std::forward<F> (done)));
  }

  /**
   * @brief Starts making a client as create() does; co_await the handle
   * for the Expected<Client>, or give it a callable with
   * PendingCall::then().
   *
   * A coroutine awaiting the handle resumes in the main context that is
   * the calling thread's thread-default one now, from its loop. Dropping
   * the handle cancels the making, and the proxy made meanwhile, if any,
   * goes with it.
   *
   * @code
   * auto client = co_await addon_manager::Client::create_async (G_BUS_TYPE_SESSION, "com.trel.AddonManager",
   *                                                             "/com/trel/AddonManager");
   * @endcode
   *
   * @param connection the connection the service is on
   * @param bus_name the service's bus name; nullptr on a peer-to-peer
   *   connection
   * @param object_path the path of the service's object
   * @param cancellable cancels the making too, or nullptr
   * @param flags the proxy's flags
   * @return the making's handle
   */
  [[nodiscard]] static PendingCall<Client> create_async (GDBusConnection *connection, const char *bus_name,
                                                         const char *object_path,
                                                         GCancellable *cancellable = nullptr,
                                                         GDBusProxyFlags flags = default_proxy_flags)
  {
    return PendingCall<Client> (make (connection, bus_name, object_path, cancellable, flags, nullptr));
  }

  /** @brief Like the connection form of the handle's create_async(), on the message bus of @p bus_type. */
  [[nodiscard]] static PendingCall<Client> create_async (GBusType bus_type, const char *bus_name,
                                                         const char *object_path,
                                                         GCancellable *cancellable = nullptr,
                                                         GDBusProxyFlags flags = default_proxy_flags)
  {
    return PendingCall<Client> (make (bus_type, bus_name, object_path, cancellable, flags, nullptr));
  }

  /**
   * @brief Calls @p method with @p argument and waits for the reply.
   *
   * Blocks the calling thread, which may be any; nothing runs meanwhile
   * in its main context.
   *
   * @param method which string method to call
   * @param argument its one argument, valid UTF-8
   * @param options the call's time-out and cancellation
   * @return the Reply, or the Error: the remote one, G_IO_ERROR_TIMED_OUT,
   *   G_IO_ERROR_CANCELLED, or what else GIO reported
   */
  [[nodiscard]] Expected<Reply> call (StringMethod method, CString argument, CallOptions options = {}) const
  {
    const StringMethodInfo &m = string_method (method);
    if (!proxy_)
      return Unexpected (Error::unreported (m.name));
    GError *error = nullptr;
    VariantPtr reply (g_dbus_proxy_call_sync (
        proxy_.dbus_proxy (), m.name, detail::request (argument.c_str ()).get (), G_DBUS_CALL_FLAGS_NONE,
        options.timeout_msec (), options.cancellable (), &error));
    if (!reply)
      return Unexpected (Error::take (error, m.name));
    // The proxy carries the interface's description: GIO has checked the
    // reply's type.
    gint value = 0;
    gchar *text = nullptr;
    g_variant_get (reply.get (), "(is)", &value, &text);
    return Reply{ value, detail::take_string (text) };
  }

  /**
   * @brief Starts calling @p method with @p argument; @p done gets the
   * outcome.
   *
   * @p done, a callable `void (Expected<Reply>)`, is moved to the heap
   * and runs exactly once, from the loop of the main context that is the
   * calling thread's thread-default one now, also when the call failed,
   * timed out or was cancelled; it is freed after it ran.
   *
   * @param method which string method to call
   * @param argument its one argument, valid UTF-8
   * @param done the callable that gets the outcome
   * @param options the call's time-out and cancellation
   */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void call_async (StringMethod method, CString argument, F &&done, CallOptions options = {}) const
  {
    const StringMethodInfo &m = string_method (method);
    detail::start_call<Reply> (proxy_.get (), m.name, argument.c_str (), options, &detail::finish_string_row,
                               &m, detail::make_callback<Reply> (std::forward<F> (done)), false);
  }

  /**
   * @brief Starts calling @p method with @p argument; the handle gives
   * the outcome.
   *
   * `co_await` the handle for the Expected<Reply>, or give it a callable
   * with PendingCall::then(); dropping it cancels the call. See
   * PendingCall for where the coroutine resumes.
   *
   * @param method which string method to call
   * @param argument its one argument, valid UTF-8
   * @param options the call's time-out and cancellation
   * @return the call's handle
   */
  [[nodiscard]] PendingCall<Reply> call_async (StringMethod method, CString argument,
                                               CallOptions options = {}) const
  {
    const StringMethodInfo &m = string_method (method);
    return PendingCall<Reply> (detail::start_call<Reply> (proxy_.get (), m.name, argument.c_str (), options,
                                                          &detail::finish_string_row, &m, nullptr, true));
  }

  /** @brief Calls install with the add-on's @p name and waits; see call(). */
  [[nodiscard]] Expected<Reply> install (CString name, CallOptions options = {}) const
  {
    return call (StringMethod::install, name, options);
  }
  /** @brief Starts calling install with the add-on's @p name; @p done gets the outcome. See call_async(). */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void install_async (CString name, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::install, name, std::forward<F> (done), options);
  }
  /** @brief Starts calling install with the add-on's @p name; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> install_async (CString name, CallOptions options = {}) const
  {
    return call_async (StringMethod::install, name, options);
  }

  /** @brief Calls preinstall with the add-on's @p name and waits; see call(). */
  [[nodiscard]] Expected<Reply> preinstall (CString name, CallOptions options = {}) const
  {
    return call (StringMethod::preinstall, name, options);
  }
  /** @brief Starts calling preinstall with the add-on's @p name; @p done gets the outcome. See call_async().
   */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void preinstall_async (CString name, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::preinstall, name, std::forward<F> (done), options);
  }
  /** @brief Starts calling preinstall with the add-on's @p name; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> preinstall_async (CString name, CallOptions options = {}) const
  {
    return call_async (StringMethod::preinstall, name, options);
  }

  /** @brief Calls uninstall with the add-on's @p name and waits; see call(). */
  [[nodiscard]] Expected<Reply> uninstall (CString name, CallOptions options = {}) const
  {
    return call (StringMethod::uninstall, name, options);
  }
  /** @brief Starts calling uninstall with the add-on's @p name; @p done gets the outcome. See call_async().
   */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void uninstall_async (CString name, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::uninstall, name, std::forward<F> (done), options);
  }
  /** @brief Starts calling uninstall with the add-on's @p name; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> uninstall_async (CString name, CallOptions options = {}) const
  {
    return call_async (StringMethod::uninstall, name, options);
  }

  /** @brief Calls start with the add-on's @p name and waits; see call(). */
  [[nodiscard]] Expected<Reply> start (CString name, CallOptions options = {}) const
  {
    return call (StringMethod::start, name, options);
  }
  /** @brief Starts calling start with the add-on's @p name; @p done gets the outcome. See call_async(). */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void start_async (CString name, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::start, name, std::forward<F> (done), options);
  }
  /** @brief Starts calling start with the add-on's @p name; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> start_async (CString name, CallOptions options = {}) const
  {
    return call_async (StringMethod::start, name, options);
  }

  /** @brief Calls stop with the add-on's @p name and waits; see call(). */
  [[nodiscard]] Expected<Reply> stop (CString name, CallOptions options = {}) const
  {
    return call (StringMethod::stop, name, options);
  }
  /** @brief Starts calling stop with the add-on's @p name; @p done gets the outcome. See call_async(). */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void stop_async (CString name, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::stop, name, std::forward<F> (done), options);
  }
  /** @brief Starts calling stop with the add-on's @p name; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> stop_async (CString name, CallOptions options = {}) const
  {
    return call_async (StringMethod::stop, name, options);
  }

  /** @brief Calls list with @p command and waits; see call(). */
  [[nodiscard]] Expected<Reply> list (CString command, CallOptions options = {}) const
  {
    return call (StringMethod::list, command, options);
  }
  /** @brief Starts calling list with @p command; @p done gets the outcome. See call_async(). */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void list_async (CString command, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::list, command, std::forward<F> (done), options);
  }
  /** @brief Starts calling list with @p command; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> list_async (CString command, CallOptions options = {}) const
  {
    return call_async (StringMethod::list, command, options);
  }

  /** @brief Calls info with @p command and waits; see call(). */
  [[nodiscard]] Expected<Reply> info (CString command, CallOptions options = {}) const
  {
    return call (StringMethod::info, command, options);
  }
  /** @brief Starts calling info with @p command; @p done gets the outcome. See call_async(). */
  template <typename F>
  requires detail::OutcomeCallable<F, Reply>
  void info_async (CString command, F &&done, CallOptions options = {}) const
  {
    call_async (StringMethod::info, command, std::forward<F> (done), options);
  }
  /** @brief Starts calling info with @p command; co_await the handle. See call_async(). */
  [[nodiscard]] PendingCall<Reply> info_async (CString command, CallOptions options = {}) const
  {
    return call_async (StringMethod::info, command, options);
  }

  /**
   * @brief Calls formats and waits for the reply; see call().
   *
   * @param options the call's time-out and cancellation
   * @return the Formats, or the Error
   */
  [[nodiscard]] Expected<Formats> formats (CallOptions options = {}) const
  {
    if (!proxy_)
      return Unexpected (Error::unreported (formats_method.name));
    GError *error = nullptr;
    VariantPtr reply (g_dbus_proxy_call_sync (proxy_.dbus_proxy (), formats_method.name,
                                              detail::request (nullptr).get (), G_DBUS_CALL_FLAGS_NONE,
                                              options.timeout_msec (), options.cancellable (), &error));
    if (!reply)
      return detail::formats_from (FALSE, 0, nullptr, nullptr, nullptr, nullptr, error);
    gint value = 0;
    gchar **lists[3] = {};
    gchar *architecture = nullptr;
    g_variant_get (reply.get (), "(i^as^as^ass)", &value, &lists[0], &lists[1], &lists[2], &architecture);
    return detail::formats_from (TRUE, value, lists[0], lists[1], lists[2], architecture, nullptr);
  }

  /**
   * @brief Starts calling formats; @p done, `void (Expected<Formats>)`,
   * gets the outcome as call_async() says.
   *
   * @param done the callable that gets the outcome
   * @param options the call's time-out and cancellation
   */
  template <typename F>
  requires detail::OutcomeCallable<F, Formats>
  void formats_async (F &&done, CallOptions options = {}) const
  {
    detail::start_call<Formats> (proxy_.get (), formats_method.name, nullptr, options,
                                 &detail::finish_formats, nullptr,
                                 detail::make_callback<Formats> (std::forward<F> (done)), false);
  }

  /**
   * @brief Starts calling formats; co_await the handle for the
   * Expected<Formats>. See call_async().
   *
   * @param options the call's time-out and cancellation
   * @return the call's handle
   */
  [[nodiscard]] PendingCall<Formats> formats_async (CallOptions options = {}) const
  {
    return PendingCall<Formats> (detail::start_call<Formats> (proxy_.get (), formats_method.name, nullptr,
                                                              options, &detail::finish_formats, nullptr,
                                                              nullptr, true));
  }

  /** @brief The proxy, borrowed. */
  AddonManager *get () const noexcept { return proxy_.get (); }

  /** @brief The owner of the proxy. */
  const Proxy &proxy () const noexcept { return proxy_; }

private:
  static Expected<Client> from_proxy (AddonManager *proxy, GError *error, const char *what)
  {
    if (!proxy)
      return Unexpected (Error::take (error, what));
    return Client (Proxy::adopt (proxy));
  }

  struct FinishProxy
  {
    AddonManager *(*finish) (GAsyncResult *, GError **);
    const char *what;
    Expected<Client> operator() (GObject *, GAsyncResult *result) const
    {
      GError *error = nullptr;
      AddonManager *proxy = finish (result, &error);
      return from_proxy (proxy, error, what);
    }
  };

  // The finisher of a making's CallState: @how is its FinishProxy.
  static Expected<Client> finish_proxy (const void *how, GObject *source, GAsyncResult *result)
  {
    return (*static_cast<const FinishProxy *> (how)) (source, result);
  }

  // Starts making a client on @connection, as the C start function does.
  // With @done the state frees itself after @done ran, and nullptr is
  // returned; without it the state has a second reference, the returned
  // handle's. The making goes through CallState as every call does.
  static detail::CallState<Client> *make (GDBusConnection *connection, const char *bus_name,
                                          const char *object_path, GCancellable *cancellable,
                                          GDBusProxyFlags flags,
                                          std::unique_ptr<detail::Callback<Client>> done)
  {
    static constexpr FinishProxy finisher{ addon_manager_proxy_new_finish, "addon_manager_proxy_new_finish" };
    return begin (finisher, cancellable, std::move (done), [&] (GCancellable *c, gpointer state) {
      addon_manager_proxy_new (connection, flags, bus_name, object_path, c, &detail::CallState<Client>::ready,
                               state);
    });
  }

  // The same on the message bus of @bus_type.
  static detail::CallState<Client> *make (GBusType bus_type, const char *bus_name, const char *object_path,
                                          GCancellable *cancellable, GDBusProxyFlags flags,
                                          std::unique_ptr<detail::Callback<Client>> done)
  {
    static constexpr FinishProxy finisher{ addon_manager_proxy_new_for_bus_finish,
                                           "addon_manager_proxy_new_for_bus_finish" };
    return begin (finisher, cancellable, std::move (done), [&] (GCancellable *c, gpointer state) {
      addon_manager_proxy_new_for_bus (bus_type, flags, bus_name, object_path, c,
                                       &detail::CallState<Client>::ready, state);
    });
  }

  // @start gets the cancellable to give GIO and the state to give its
  // callback.
  template <typename Start>
  static detail::CallState<Client> *begin (const FinishProxy &finisher, GCancellable *cancellable,
                                           std::unique_ptr<detail::Callback<Client>> done, Start &&start)
  {
    const bool held = !done;
    auto *state = new detail::CallState<Client> (&finish_proxy, &finisher, held);
    if (done)
      state->set_callback (std::move (done));
    std::forward<Start> (start) (state->cancellable (cancellable, held), state);
    return held ? state : nullptr;
  }

  Proxy proxy_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
