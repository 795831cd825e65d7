/* addonmanager/client.hpp: the client side of the C++ API.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Part of addonmanager.hpp, which is the header to include: Proxy, the
 * owner of an AddonManagerProxy; Client, which calls the methods through
 * one; and the plumbing that carries an async call's callable until GIO
 * reports.
 */
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/expected.hpp"
#include "addonmanager/methods.hpp"
#include "addonmanager/base.hpp"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace addon_manager {

inline namespace v1 {

// ---------------------------------------------------------------------------
// The owner of a proxy.

/**
 * Owns one reference on an AddonManagerProxy. Move-only; the reference is
 * dropped when the owner goes away.
 */
class Proxy : public detail::ObjectOwner
{
public:
  /** Owns nothing. */
  Proxy () noexcept = default;

  /** Takes over a reference the caller owns, e.g. from addon_manager_proxy_new_sync(). */
  [[nodiscard]] static Proxy adopt (AddonManager *proxy) noexcept { return Proxy (proxy); }

  /** Takes a new reference on @proxy, which stays the caller's too. */
  [[nodiscard]] static Proxy ref (AddonManager *proxy) noexcept
  {
    return Proxy (static_cast<AddonManager *> (g_object_ref (proxy)));
  }

  /** The proxy as a GDBusProxy, borrowed. */
  GDBusProxy *dbus_proxy () const noexcept { return G_DBUS_PROXY (get ()); }

  // get(), release(), reset() and operator bool come from the owner.

private:
  explicit Proxy (AddonManager *adopted) noexcept : ObjectOwner (adopted) {}
};

// ---------------------------------------------------------------------------
// Async plumbing: a callable on the heap until GIO reports.

namespace detail {

// Runs @fn; an exception that escapes it is reported and goes no further,
// since the caller is C. Without exceptions there is nothing to stop.
template <typename Fn>
void
shield ([[maybe_unused]] const char *what, Fn &&fn) noexcept
{
#if defined(__cpp_exceptions)
  try
    {
      std::forward<Fn> (fn) ();
    }
  catch (const std::exception &e)
    {
      g_log (log_domain, G_LOG_LEVEL_WARNING, "exception escaped %s: %s", what, e.what ());
    }
  catch (...)
    {
      g_log (log_domain, G_LOG_LEVEL_WARNING, "exception escaped %s", what);
    }
#else
  std::forward<Fn> (fn) ();
#endif
}

// One pending async operation: the user's callable and how to finish. It
// lives on the heap from the start until GIO's callback, which always
// comes (also after cancellation), and is freed there after the callable
// ran.
template <typename Finisher, typename Fn>
class Pending
{
public:
  static gpointer create (Finisher finisher, Fn fn)
  {
    return new Pending (std::move (finisher), std::move (fn));
  }

  static void ready (GObject *source, GAsyncResult *result, gpointer data) noexcept
  {
    std::unique_ptr<Pending> self (static_cast<Pending *> (data));
    shield ("a completion callback", [&] { self->fn_ (self->finisher_ (source, result)); });
  }

private:
  Pending (Finisher finisher, Fn fn) : finisher_ (std::move (finisher)), fn_ (std::move (fn)) {}

  Finisher finisher_;
  Fn fn_;
};

// Starts an async C call: @start gets the GAsyncReadyCallback and its data.
template <typename Finisher, typename F, typename Start>
void
start_async (Finisher finisher, F &&fn, Start &&start)
{
  using P = Pending<Finisher, std::decay_t<F>>;
  gpointer data = P::create (std::move (finisher), std::forward<F> (fn));
  std::forward<Start> (start) (&P::ready, data);
}

// An async call that fails before it starts: its callable gets @error
// from an idle in the thread-default main context, as GIO would have
// called it, and is freed with the idle, whether it ran or not.
template <typename R, typename Fn>
class Refused
{
public:
  static void post (Fn fn, Error error)
  {
    auto *self = new Refused (std::move (fn), std::move (error));
    Owned<GSource, g_source_unref> source (g_idle_source_new ());
    g_source_set_priority (source.get (), G_PRIORITY_DEFAULT);
    g_source_set_callback (source.get (), &Refused::run, self, &Refused::destroy);
    Owned<GMainContext, g_main_context_unref> context (g_main_context_ref_thread_default ());
    g_source_attach (source.get (), context.get ());
  }

private:
  Refused (Fn fn, Error error) : fn_ (std::move (fn)), error_ (std::move (error)) {}

  static gboolean run (gpointer data) noexcept
  {
    auto *self = static_cast<Refused *> (data);
    shield ("a completion callback",
            [&] { self->fn_ (Expected<R> (Unexpected (std::move (self->error_)))); });
    return G_SOURCE_REMOVE;
  }

  static void destroy (gpointer data) noexcept { delete static_cast<Refused *> (data); }

  Fn fn_;
  Error error_;
};

// Gives @fn, a callable `void (Expected<R>)`, @error later, as GIO gives
// the outcome of a call.
template <typename R, typename F>
void
refuse_async (F &&fn, Error error)
{
  Refused<R, std::decay_t<F>>::post (std::forward<F> (fn), std::move (error));
}

inline Expected<Reply>
finish_string (StringMethod method, GObject *source, GAsyncResult *result)
{
  gint value = 0;
  gchar *raw_text = nullptr;
  GError *error = nullptr;
  const StringMethodInfo &m = string_method (method);
  const gboolean ok = m.finish (ADDON_MANAGER (source), &value, &raw_text, result, &error);
  Chars text (raw_text);
  if (!ok)
    return Unexpected (Error::take (error, m.name));
  return Reply{ value, take_string (text.release ()) };
}

struct FinishString
{
  StringMethod method;
  Expected<Reply> operator() (GObject *source, GAsyncResult *result) const
  {
    return finish_string (method, source, result);
  }
};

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

struct FinishFormats
{
  Expected<Formats> operator() (GObject *source, GAsyncResult *result) const
  {
    gint value = 0;
    gchar **lists[3] = {};
    gchar *architecture = nullptr;
    GError *error = nullptr;
    gboolean ok = formats_method.finish (ADDON_MANAGER (source), &value, &lists[0], &lists[1], &lists[2],
                                         &architecture, result, &error);
    return formats_from (ok, value, lists[0], lists[1], lists[2], architecture, error);
  }
};

} // namespace detail

// ---------------------------------------------------------------------------
// The client.

/**
 * The proxy flags a Client uses unless told otherwise: the interface has
 * no properties and no signals, so there is nothing to load or follow.
 */
inline constexpr GDBusProxyFlags default_proxy_flags =
    GDBusProxyFlags (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

/**
 * Calls com.trel.AddonManager on one object of one service.
 *
 * A call on a client that owns no proxy (a default Proxy, or one moved
 * from or released) fails with Error::unreported() of its method, as does
 * any call that the C layer fails without saying why; an async one
 * reports so to its callable like any other failure.
 *
 * Each method has a sync form, which blocks and returns Expected<Reply>
 * (or Expected<Formats>), and an async form, which returns at once and
 * later calls a callable `void (Expected<Reply>)` in the thread-default
 * main context of the calling thread. The callable is moved to the heap
 * and freed after it ran, also when the call failed or was cancelled.
 * A non-zero Reply::value is a reply like any other; only a failed call
 * gives an Error.
 *
 * Move-only. Calls may be made from any thread.
 */
class Client
{
public:
  /** Calls through @proxy, an AddonManagerProxy. */
  explicit Client (Proxy proxy) noexcept : proxy_ (std::move (proxy)) {}

  /**
   * Makes a client for the object at @object_path of @bus_name on
   * @connection, blocking until the proxy is ready. @bus_name is nullptr on
   * a peer-to-peer connection.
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

  /** Like the connection form, on the message bus of @bus_type. */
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
   * Starts making a client as create() does; @done, a callable
   * `void (Expected<Client>)`, gets it in the thread-default main context.
   */
  template <typename F>
  static void create_async (GDBusConnection *connection, const char *bus_name, const char *object_path,
                            F &&done, GCancellable *cancellable = nullptr,
                            GDBusProxyFlags flags = default_proxy_flags)
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<Client>>,
                   "the callable must accept an Expected<Client>");
    detail::start_async (FinishProxy{ addon_manager_proxy_new_finish, "addon_manager_proxy_new_finish" },
                         std::forward<F> (done), [&] (GAsyncReadyCallback ready, gpointer data) {
                           addon_manager_proxy_new (connection, flags, bus_name, object_path, cancellable,
                                                    ready, data);
                         });
  }

  /** Like the connection form of create_async(), on the message bus of @bus_type. */
  template <typename F>
  static void create_async (GBusType bus_type, const char *bus_name, const char *object_path, F &&done,
                            GCancellable *cancellable = nullptr, GDBusProxyFlags flags = default_proxy_flags)
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<Client>>,
                   "the callable must accept an Expected<Client>");
    detail::start_async (
        FinishProxy{ addon_manager_proxy_new_for_bus_finish, "addon_manager_proxy_new_for_bus_finish" },
        std::forward<F> (done), [&] (GAsyncReadyCallback ready, gpointer data) {
          addon_manager_proxy_new_for_bus (bus_type, flags, bus_name, object_path, cancellable, ready, data);
        });
  }

  /** Calls @method with @argument and waits for the reply. */
  [[nodiscard]] Expected<Reply> call (StringMethod method, CString argument,
                                      GCancellable *cancellable = nullptr) const
  {
    const StringMethodInfo &m = string_method (method);
    if (!proxy_)
      return Unexpected (Error::unreported (m.name));
    gint value = 0;
    gchar *raw_text = nullptr;
    GError *error = nullptr;
    const gboolean ok = m.sync (proxy_.get (), argument.c_str (), &value, &raw_text, cancellable, &error);
    detail::Chars text (raw_text);
    if (!ok)
      return Unexpected (Error::take (error, m.name));
    return Reply{ value, detail::take_string (text.release ()) };
  }

  /** Starts calling @method with @argument; @done, `void (Expected<Reply>)`, gets the outcome. */
  template <typename F>
  void call_async (StringMethod method, CString argument, F &&done, GCancellable *cancellable = nullptr) const
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<Reply>>,
                   "the callable must accept an Expected<Reply>");
    if (!proxy_)
      return detail::refuse_async<Reply> (std::forward<F> (done),
                                          Error::unreported (string_method (method).name));
    detail::start_async (detail::FinishString{ method }, std::forward<F> (done),
                         [&] (GAsyncReadyCallback ready, gpointer data) {
                           string_method (method).start (proxy_.get (), argument.c_str (), cancellable, ready,
                                                         data);
                         });
  }

  /** Calls install with the add-on's @name. */
  [[nodiscard]] Expected<Reply> install (CString name, GCancellable *c = nullptr) const
  {
    return call (StringMethod::install, name, c);
  }
  /** Calls preinstall with the add-on's @name. */
  [[nodiscard]] Expected<Reply> preinstall (CString name, GCancellable *c = nullptr) const
  {
    return call (StringMethod::preinstall, name, c);
  }
  /** Calls uninstall with the add-on's @name. */
  [[nodiscard]] Expected<Reply> uninstall (CString name, GCancellable *c = nullptr) const
  {
    return call (StringMethod::uninstall, name, c);
  }
  /** Calls start with the add-on's @name. */
  [[nodiscard]] Expected<Reply> start (CString name, GCancellable *c = nullptr) const
  {
    return call (StringMethod::start, name, c);
  }
  /** Calls stop with the add-on's @name. */
  [[nodiscard]] Expected<Reply> stop (CString name, GCancellable *c = nullptr) const
  {
    return call (StringMethod::stop, name, c);
  }
  /** Calls list with @command. */
  [[nodiscard]] Expected<Reply> list (CString command, GCancellable *c = nullptr) const
  {
    return call (StringMethod::list, command, c);
  }
  /** Calls info with @command. */
  [[nodiscard]] Expected<Reply> info (CString command, GCancellable *c = nullptr) const
  {
    return call (StringMethod::info, command, c);
  }

  /** Starts calling install; see call_async(). */
  template <typename F>
  void install_async (CString name, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::install, name, std::forward<F> (done), c);
  }
  /** Starts calling preinstall; see call_async(). */
  template <typename F>
  void preinstall_async (CString name, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::preinstall, name, std::forward<F> (done), c);
  }
  /** Starts calling uninstall; see call_async(). */
  template <typename F>
  void uninstall_async (CString name, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::uninstall, name, std::forward<F> (done), c);
  }
  /** Starts calling start; see call_async(). */
  template <typename F>
  void start_async (CString name, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::start, name, std::forward<F> (done), c);
  }
  /** Starts calling stop; see call_async(). */
  template <typename F>
  void stop_async (CString name, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::stop, name, std::forward<F> (done), c);
  }
  /** Starts calling list; see call_async(). */
  template <typename F>
  void list_async (CString command, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::list, command, std::forward<F> (done), c);
  }
  /** Starts calling info; see call_async(). */
  template <typename F>
  void info_async (CString command, F &&done, GCancellable *c = nullptr) const
  {
    call_async (StringMethod::info, command, std::forward<F> (done), c);
  }

  /** Calls formats and waits for the reply. */
  [[nodiscard]] Expected<Formats> formats (GCancellable *cancellable = nullptr) const
  {
    if (!proxy_)
      return Unexpected (Error::unreported (formats_method.name));
    gint value = 0;
    gchar **lists[3] = {};
    gchar *architecture = nullptr;
    GError *error = nullptr;
    gboolean ok = formats_method.sync (proxy_.get (), &value, &lists[0], &lists[1], &lists[2], &architecture,
                                       cancellable, &error);
    return detail::formats_from (ok, value, lists[0], lists[1], lists[2], architecture, error);
  }

  /** Starts calling formats; @done, `void (Expected<Formats>)`, gets the outcome. */
  template <typename F>
  void formats_async (F &&done, GCancellable *cancellable = nullptr) const
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<Formats>>,
                   "the callable must accept an Expected<Formats>");
    if (!proxy_)
      return detail::refuse_async<Formats> (std::forward<F> (done), Error::unreported (formats_method.name));
    detail::start_async (detail::FinishFormats{}, std::forward<F> (done),
                         [&] (GAsyncReadyCallback ready, gpointer data) {
                           formats_method.start (proxy_.get (), cancellable, ready, data);
                         });
  }

  /** The proxy, borrowed. */
  AddonManager *get () const noexcept { return proxy_.get (); }

  /** The owner of the proxy. */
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

  Proxy proxy_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
