/* addonmanager.hpp: a C++20 API over libaddonmanager, header-only.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Everything here is inline and calls the C functions of addonmanager.h;
 * the library itself exports nothing for it. It needs GLib's main loop like
 * the C API does: async results and incoming calls arrive in the thread's
 * default main context, as GIO arranges.
 *
 *   Client side:   Client::create(...) then client.install("name"), which
 *                  gives an Expected<Reply>: the reply, or the Error.
 *   Service side:  Service service; service.on_install(handler);
 *                  service.export_on(connection, "/com/trel/AddonManager").
 *
 * Exceptions thrown by handlers and callbacks stop at the C boundary: a
 * handler's exception becomes an org.freedesktop.DBus.Error.Failed reply
 * that carries its what() text.
 */
#pragma once

#include "addonmanager.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#endif

namespace addon_manager {

/**
 * The C++ API's version. Being inline, it is invisible to users:
 * addon_manager::Client names addon_manager::v1::Client.
 */
inline namespace v1 {

// ---------------------------------------------------------------------------
// Small owners for what the C API hands over.

namespace detail {

struct CharsFree
{
  void operator() (gchar *p) const noexcept { g_free (p); }
};
struct StrvFree
{
  void operator() (gchar **p) const noexcept { g_strfreev (p); }
};
struct ErrorFree
{
  void operator() (GError *p) const noexcept { g_error_free (p); }
};

using Chars = std::unique_ptr<gchar, CharsFree>;
using Strv = std::unique_ptr<gchar *, StrvFree>;
using ErrorOwner = std::unique_ptr<GError, ErrorFree>;

// Takes over a string from a C out-parameter.
inline std::string
take_string (gchar *raw)
{
  Chars owned (raw);
  return owned ? std::string (owned.get ()) : std::string ();
}

// Takes over a NULL-terminated string array from a C out-parameter.
inline std::vector<std::string>
take_strv (gchar **raw)
{
  Strv owned (raw);
  std::vector<std::string> list;
  for (gchar **p = owned.get (); p && *p; p++)
    list.emplace_back (*p);
  return list;
}

// A NULL-terminated array of borrowed pointers into @list.
inline std::vector<const gchar *>
borrow_strv (const std::vector<std::string> &list)
{
  std::vector<const gchar *> raw;
  raw.reserve (list.size () + 1);
  for (const auto &s : list)
    raw.push_back (s.c_str ());
  raw.push_back (nullptr);
  return raw;
}

// The log domain of what this header reports itself.
inline constexpr const char log_domain[] = "addonmanager-cxx";

} // namespace detail

/**
 * A NUL-terminated string argument, borrowed for the duration of one call:
 * a `const char *` or a `std::string`. (A `std::string_view` need not be
 * NUL-terminated; make a `std::string` of it.)
 */
class CString
{
public:
  /** Borrows @s, which must not be NULL. */
  CString (const char *s) noexcept : s_ (s) {}
  /** Borrows the characters of @s. */
  CString (const std::string &s) noexcept : s_ (s.c_str ()) {}

  /** The borrowed characters. */
  const char *c_str () const noexcept { return s_; }

private:
  const char *s_;
};

// ---------------------------------------------------------------------------
// Errors and results.

/**
 * What went wrong with a call: the GError that GIO reported, copied, plus
 * the D-Bus error name when the error came from the remote side.
 */
class Error
{
public:
  /** An empty error: domain 0, code 0, no message. */
  Error () = default;

  /** Copies what @error (not NULL) says; @error stays the caller's. */
  explicit Error (const GError *error)
      : domain_ (error->domain), code_ (error->code), message_ (error->message ? error->message : "")
  {
    detail::Chars name (g_dbus_error_get_remote_error (error));
    if (name)
      dbus_name_ = name.get ();
    detail::ErrorOwner stripped (g_error_copy (error));
    g_dbus_error_strip_remote_error (stripped.get ());
    stripped_message_ = stripped->message ? stripped->message : "";
  }

  /** An error of the program's own, with no D-Bus error name. */
  Error (GQuark domain, int code, std::string message)
      : domain_ (domain), code_ (code), message_ (message), stripped_message_ (std::move (message))
  {
  }

  /** Copies @error and frees it: for the GError a C call just returned. */
  [[nodiscard]] static Error take (GError *error)
  {
    detail::ErrorOwner owned (error);
    return Error (owned.get ());
  }

  /** The GError domain, e.g. G_DBUS_ERROR or G_IO_ERROR. */
  GQuark domain () const noexcept { return domain_; }

  /** The GError code within domain(). */
  int code () const noexcept { return code_; }

  /** Whether domain() and code() are @domain and @code. */
  bool matches (GQuark domain, int code) const noexcept { return domain_ == domain && code_ == code; }

  /**
   * The GError's message as GIO made it. For a remote error it begins with
   * "GDBus.Error:" and the D-Bus error name.
   */
  const std::string &message () const noexcept { return message_; }

  /**
   * The D-Bus error name the remote side sent (e.g.
   * "org.freedesktop.DBus.Error.UnknownMethod"), or empty when the error
   * did not come from the remote side (a cancellation, a closed
   * connection).
   */
  const std::string &dbus_name () const noexcept { return dbus_name_; }

  /** The message without the remote-error prefix: what the remote side wrote. */
  const std::string &stripped_message () const noexcept { return stripped_message_; }

  /** Whether the error came from the remote side with a D-Bus error name. */
  bool is_remote () const noexcept { return !dbus_name_.empty (); }

private:
  GQuark domain_ = 0;
  int code_ = 0;
  std::string message_;
  std::string dbus_name_;
  std::string stripped_message_;
};

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

/** A value of type T or the Error that kept it from being made. */
template <typename T>
using Expected = std::expected<T, Error>;

/** The failure side of an Expected, to return from a function. */
using Unexpected = std::unexpected<Error>;

#else

/** The failure side of an Expected, to return from a function. */
class Unexpected
{
public:
  /** Wraps @error. */
  explicit Unexpected (Error error) noexcept : error_ (std::move (error)) {}

  /** The wrapped error. */
  const Error &error () const & noexcept { return error_; }
  /** The wrapped error. */
  Error &error () & noexcept { return error_; }
  /** The wrapped error, moved out. */
  Error &&error () && noexcept { return std::move (error_); }

private:
  Error error_;
};

/** Thrown by Expected::value() when it holds an Error. */
class BadExpectedAccess : public std::exception
{
public:
  /** Keeps a copy of @error. */
  explicit BadExpectedAccess (Error error) : error_ (std::move (error)) {}

  /** The error the Expected held. */
  const Error &error () const noexcept { return error_; }

  /** A fixed text; the details are in error(). */
  const char *what () const noexcept override { return "addon_manager::Expected holds an error"; }

private:
  Error error_;
};

namespace detail {

[[noreturn]] inline void
bad_expected_access (const Error &error)
{
#if defined(__cpp_exceptions)
  throw BadExpectedAccess (error);
#else
  g_error ("addon_manager::Expected::value() on an error: %s", error.message ().c_str ());
  std::abort ();
#endif
}

} // namespace detail

/**
 * A value of type T or the Error that kept it from being made: the core
 * of std::expected<T, Error>, for compilers whose library lacks it.
 */
template <typename T>
class [[nodiscard]] Expected
{
public:
  /** The type of the value. */
  using value_type = T;
  /** The type of the error. */
  using error_type = Error;

  /** Holds @value. */
  Expected (const T &value) : state_ (std::in_place_index<0>, value) {}
  /** Holds @value. */
  Expected (T &&value) : state_ (std::in_place_index<0>, std::move (value)) {}
  /** Holds the error of @failure. */
  Expected (Unexpected failure) : state_ (std::in_place_index<1>, std::move (failure).error ()) {}

  /** Whether a value is held. */
  bool has_value () const noexcept { return state_.index () == 0; }
  /** Whether a value is held. */
  explicit operator bool () const noexcept { return has_value (); }

  /** The value; throws BadExpectedAccess when an error is held. */
  T &value () &
  {
    check ();
    return *std::get_if<0> (&state_);
  }
  /** The value; throws BadExpectedAccess when an error is held. */
  const T &value () const &
  {
    check ();
    return *std::get_if<0> (&state_);
  }
  /** The value, moved out; throws BadExpectedAccess when an error is held. */
  T &&value () &&
  {
    check ();
    return std::move (*std::get_if<0> (&state_));
  }

  /** The value, or @fallback when an error is held. */
  template <typename U>
  T value_or (U &&fallback) const &
  {
    return has_value () ? **this : static_cast<T> (std::forward<U> (fallback));
  }

  /** The error. Only when !has_value(). */
  const Error &error () const & noexcept { return *std::get_if<1> (&state_); }
  /** The error. Only when !has_value(). */
  Error &error () & noexcept { return *std::get_if<1> (&state_); }
  /** The error, moved out. Only when !has_value(). */
  Error &&error () && noexcept { return std::move (*std::get_if<1> (&state_)); }

  /** The value. Only when has_value(). */
  T &operator* () & noexcept { return *std::get_if<0> (&state_); }
  /** The value. Only when has_value(). */
  const T &operator* () const & noexcept { return *std::get_if<0> (&state_); }
  /** The value, moved out. Only when has_value(). */
  T &&operator* () && noexcept { return std::move (*std::get_if<0> (&state_)); }
  /** The value's members. Only when has_value(). */
  T *operator->() noexcept { return std::get_if<0> (&state_); }
  /** The value's members. Only when has_value(). */
  const T *operator->() const noexcept { return std::get_if<0> (&state_); }

private:
  void check () const
  {
    if (!has_value ())
      detail::bad_expected_access (error ());
  }

  std::variant<T, Error> state_;
};

/** Success with no value, or the Error. */
template <>
class [[nodiscard]] Expected<void>
{
public:
  /** The type of the value. */
  using value_type = void;
  /** The type of the error. */
  using error_type = Error;

  /** Success. */
  Expected () noexcept = default;
  /** Holds the error of @failure. */
  Expected (Unexpected failure) : error_ (std::move (failure).error ()) {}

  /** Whether it is a success. */
  bool has_value () const noexcept { return !error_.has_value (); }
  /** Whether it is a success. */
  explicit operator bool () const noexcept { return has_value (); }

  /** Nothing; throws BadExpectedAccess when an error is held. */
  void value () const
  {
    if (!has_value ())
      detail::bad_expected_access (*error_);
  }
  /** Nothing. */
  void operator* () const noexcept {}

  /** The error. Only when !has_value(). */
  const Error &error () const & noexcept { return *error_; }
  /** The error. Only when !has_value(). */
  Error &error () & noexcept { return *error_; }
  /** The error, moved out. Only when !has_value(). */
  Error &&error () && noexcept { return std::move (*error_); }

private:
  std::optional<Error> error_;
};

#endif

// ---------------------------------------------------------------------------
// What the methods answer.

/** The answer of install, preinstall, uninstall, start, stop, list and info. */
struct Reply
{
  /** The service's result code; its meaning is the service's. Non-zero is no failure here. */
  int value = 0;
  /** The service's text output (the D-Bus argument `stdout`). */
  std::string stdout_text;

  /** Member-wise comparison. */
  bool operator== (const Reply &) const = default;
};

/** The answer of formats. */
struct Formats
{
  /** The service's result code. */
  int value = 0;
  /** The manifest versions the service reads. */
  std::vector<std::string> manifest_versions;
  /** The package format versions the service reads. */
  std::vector<std::string> package_format_versions;
  /** The signing method versions the service checks. */
  std::vector<std::string> signing_method_versions;
  /** The architecture the service installs for. */
  std::string architecture;

  /** Member-wise comparison. */
  bool operator== (const Formats &) const = default;
};

// ---------------------------------------------------------------------------
// The seven methods that take one string and answer a Reply.

/** The methods that take one string argument; formats is apart. */
enum class StringMethod : std::size_t
{
  install,    ///< install an add-on by name
  preinstall, ///< prepare an add-on's installation by name
  uninstall,  ///< uninstall an add-on by name
  start,      ///< start an add-on by name
  stop,       ///< stop an add-on by name
  list,       ///< run a list command
  info,       ///< run an info command
};

/** One string method: its names and the C functions that call and answer it. */
struct StringMethodInfo
{
  /** The type of addon_manager_call_install() and its siblings. */
  using Start = void (*) (AddonManager *, const gchar *, GCancellable *, GAsyncReadyCallback, gpointer);
  /** The type of addon_manager_call_install_finish() and its siblings. */
  using Finish = gboolean (*) (AddonManager *, gint *, gchar **, GAsyncResult *, GError **);
  /** The type of addon_manager_call_install_sync() and its siblings. */
  using Sync = gboolean (*) (AddonManager *, const gchar *, gint *, gchar **, GCancellable *, GError **);
  /** The type of addon_manager_complete_install() and its siblings. */
  using Complete = void (*) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *);

  /** The key; also the row's index in string_methods. */
  StringMethod key;
  /** The D-Bus method name. */
  const char *name;
  /** The GObject signal that delivers the method's calls on a skeleton. */
  const char *signal_name;
  /** Starts a call. */
  Start start;
  /** Finishes a call. */
  Finish finish;
  /** Calls and waits. */
  Sync sync;
  /** Answers a call. */
  Complete complete;
};

/** The string methods, in the order of StringMethod. */
inline constexpr std::array<StringMethodInfo, 7> string_methods = { {
    { StringMethod::install, "install", "handle-install", addon_manager_call_install,
      addon_manager_call_install_finish, addon_manager_call_install_sync, addon_manager_complete_install },
    { StringMethod::preinstall, "preinstall", "handle-preinstall", addon_manager_call_preinstall,
      addon_manager_call_preinstall_finish, addon_manager_call_preinstall_sync,
      addon_manager_complete_preinstall },
    { StringMethod::uninstall, "uninstall", "handle-uninstall", addon_manager_call_uninstall,
      addon_manager_call_uninstall_finish, addon_manager_call_uninstall_sync,
      addon_manager_complete_uninstall },
    { StringMethod::start, "start", "handle-start", addon_manager_call_start, addon_manager_call_start_finish,
      addon_manager_call_start_sync, addon_manager_complete_start },
    { StringMethod::stop, "stop", "handle-stop", addon_manager_call_stop, addon_manager_call_stop_finish,
      addon_manager_call_stop_sync, addon_manager_complete_stop },
    { StringMethod::list, "list", "handle-list", addon_manager_call_list, addon_manager_call_list_finish,
      addon_manager_call_list_sync, addon_manager_complete_list },
    { StringMethod::info, "info", "handle-info", addon_manager_call_info, addon_manager_call_info_finish,
      addon_manager_call_info_sync, addon_manager_complete_info },
} };

/** The row of @method in string_methods. */
constexpr const StringMethodInfo &
string_method (StringMethod method) noexcept
{
  return string_methods[static_cast<std::size_t> (method)];
}

namespace detail {

constexpr bool
string_method_keys_are_indices ()
{
  for (std::size_t i = 0; i < string_methods.size (); i++)
    if (static_cast<std::size_t> (string_methods[i].key) != i)
      return false;
  return true;
}
static_assert (string_method_keys_are_indices ());

} // namespace detail

// ---------------------------------------------------------------------------
// Owners of proxies and skeletons.

namespace detail {

// Owns one reference on an AddonManager object: the common part of Proxy
// and Skeleton.
class ObjectOwner
{
public:
  /** Owns nothing. */
  ObjectOwner () noexcept = default;
  /** Takes over the reference on @adopted that the caller owned. */
  explicit ObjectOwner (AddonManager *adopted) noexcept : object_ (adopted) {}
  ObjectOwner (const ObjectOwner &) = delete;
  ObjectOwner &operator= (const ObjectOwner &) = delete;
  /** Takes over @other's reference; @other is left empty. */
  ObjectOwner (ObjectOwner &&other) noexcept : object_ (std::exchange (other.object_, nullptr)) {}
  /** Drops the reference held, then takes over @other's. */
  ObjectOwner &operator= (ObjectOwner &&other) noexcept
  {
    if (this != &other)
      {
        reset ();
        object_ = std::exchange (other.object_, nullptr);
      }
    return *this;
  }
  /** Drops the reference held, if any. */
  ~ObjectOwner () { reset (); }

  /** The object, borrowed; nullptr when empty. */
  AddonManager *get () const noexcept { return object_; }
  /** Whether an object is owned. */
  explicit operator bool () const noexcept { return object_ != nullptr; }
  /** Gives the reference to the caller, who must drop it; leaves the owner empty. */
  [[nodiscard]] AddonManager *release () noexcept { return std::exchange (object_, nullptr); }
  /** Drops the reference held, if any; leaves the owner empty. */
  void reset () noexcept
  {
    if (AddonManager *object = std::exchange (object_, nullptr))
      g_object_unref (object);
  }

protected:
  AddonManager *object_ = nullptr;
};

} // namespace detail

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
  GDBusProxy *dbus_proxy () const noexcept { return G_DBUS_PROXY (object_); }

  // get(), release(), reset() and operator bool come from the owner.

private:
  explicit Proxy (AddonManager *adopted) noexcept : ObjectOwner (adopted) {}
};

/**
 * Owns one reference on an AddonManagerSkeleton. Move-only; the reference
 * is dropped when the owner goes away.
 */
class Skeleton : public detail::ObjectOwner
{
public:
  /** Owns nothing. */
  Skeleton () noexcept = default;

  /** A new skeleton, exported nowhere. */
  [[nodiscard]] static Skeleton create () { return Skeleton (addon_manager_skeleton_new ()); }

  /** Takes over a reference the caller owns, e.g. from addon_manager_skeleton_new(). */
  [[nodiscard]] static Skeleton adopt (AddonManager *skeleton) noexcept { return Skeleton (skeleton); }

  /** Takes a new reference on @skeleton, which stays the caller's too. */
  [[nodiscard]] static Skeleton ref (AddonManager *skeleton) noexcept
  {
    return Skeleton (static_cast<AddonManager *> (g_object_ref (skeleton)));
  }

  /** The skeleton as a GDBusInterfaceSkeleton, borrowed. */
  GDBusInterfaceSkeleton *interface_skeleton () const noexcept { return G_DBUS_INTERFACE_SKELETON (object_); }

private:
  explicit Skeleton (AddonManager *adopted) noexcept : ObjectOwner (adopted) {}
};

// ---------------------------------------------------------------------------
// Async plumbing: a callable on the heap until GIO reports.

namespace detail {

// Runs @fn; an exception that escapes it is reported and goes no further,
// since the caller is C.
template <typename Fn>
void
shield (const char *what, Fn &&fn) noexcept
{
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

inline Expected<Reply>
finish_string (StringMethod method, GObject *source, GAsyncResult *result)
{
  gint value = 0;
  gchar *text = nullptr;
  GError *error = nullptr;
  if (!string_method (method).finish (ADDON_MANAGER (source), &value, &text, result, &error))
    return Unexpected (Error::take (error));
  return Reply{ value, take_string (text) };
}

struct FinishString
{
  StringMethod method;
  Expected<Reply> operator() (GObject *source, GAsyncResult *result) const
  {
    return finish_string (method, source, result);
  }
};

inline Expected<Formats>
formats_from (gboolean ok, gint value, gchar **manifest, gchar **package, gchar **signing,
              gchar *architecture, GError *error)
{
  if (!ok)
    return Unexpected (Error::take (error));
  Formats formats;
  formats.value = value;
  formats.manifest_versions = take_strv (manifest);
  formats.package_format_versions = take_strv (package);
  formats.signing_method_versions = take_strv (signing);
  formats.architecture = take_string (architecture);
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
    gboolean ok = addon_manager_call_formats_finish (ADDON_MANAGER (source), &value, &lists[0], &lists[1],
                                                     &lists[2], &architecture, result, &error);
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
    return from_proxy (proxy, error);
  }

  /** Like the connection form, on the message bus of @bus_type. */
  [[nodiscard]] static Expected<Client> create (GBusType bus_type, const char *bus_name,
                                                const char *object_path, GCancellable *cancellable = nullptr,
                                                GDBusProxyFlags flags = default_proxy_flags)
  {
    GError *error = nullptr;
    AddonManager *proxy =
        addon_manager_proxy_new_for_bus_sync (bus_type, flags, bus_name, object_path, cancellable, &error);
    return from_proxy (proxy, error);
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
    detail::start_async (FinishProxy{ addon_manager_proxy_new_finish }, std::forward<F> (done),
                         [&] (GAsyncReadyCallback ready, gpointer data) {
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
    detail::start_async (FinishProxy{ addon_manager_proxy_new_for_bus_finish }, std::forward<F> (done),
                         [&] (GAsyncReadyCallback ready, gpointer data) {
                           addon_manager_proxy_new_for_bus (bus_type, flags, bus_name, object_path,
                                                            cancellable, ready, data);
                         });
  }

  /** Calls @method with @argument and waits for the reply. */
  [[nodiscard]] Expected<Reply> call (StringMethod method, CString argument,
                                      GCancellable *cancellable = nullptr) const
  {
    gint value = 0;
    gchar *text = nullptr;
    GError *error = nullptr;
    if (!string_method (method).sync (proxy_.get (), argument.c_str (), &value, &text, cancellable, &error))
      return Unexpected (Error::take (error));
    return Reply{ value, detail::take_string (text) };
  }

  /** Starts calling @method with @argument; @done, `void (Expected<Reply>)`, gets the outcome. */
  template <typename F>
  void call_async (StringMethod method, CString argument, F &&done, GCancellable *cancellable = nullptr) const
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<Reply>>,
                   "the callable must accept an Expected<Reply>");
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
    gint value = 0;
    gchar **lists[3] = {};
    gchar *architecture = nullptr;
    GError *error = nullptr;
    gboolean ok = addon_manager_call_formats_sync (proxy_.get (), &value, &lists[0], &lists[1], &lists[2],
                                                   &architecture, cancellable, &error);
    return detail::formats_from (ok, value, lists[0], lists[1], lists[2], architecture, error);
  }

  /** Starts calling formats; @done, `void (Expected<Formats>)`, gets the outcome. */
  template <typename F>
  void formats_async (F &&done, GCancellable *cancellable = nullptr) const
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<Formats>>,
                   "the callable must accept an Expected<Formats>");
    detail::start_async (detail::FinishFormats{}, std::forward<F> (done),
                         [&] (GAsyncReadyCallback ready, gpointer data) {
                           addon_manager_call_formats (proxy_.get (), cancellable, ready, data);
                         });
  }

  /** The proxy, borrowed. */
  AddonManager *get () const noexcept { return proxy_.get (); }

  /** The owner of the proxy. */
  const Proxy &proxy () const noexcept { return proxy_; }

private:
  static Expected<Client> from_proxy (AddonManager *proxy, GError *error)
  {
    if (!proxy)
      return Unexpected (Error::take (error));
    return Client (Proxy::adopt (proxy));
  }

  struct FinishProxy
  {
    AddonManager *(*finish) (GAsyncResult *, GError **);
    Expected<Client> operator() (GObject *, GAsyncResult *result) const
    {
      GError *error = nullptr;
      AddonManager *proxy = finish (result, &error);
      return from_proxy (proxy, error);
    }
  };

  Proxy proxy_;
};

// ---------------------------------------------------------------------------
// The service side: one incoming call.

/** The D-Bus error a service sends for a call it could not answer otherwise. */
inline constexpr const char failed_error_name[] = "org.freedesktop.DBus.Error.Failed";

namespace detail {

// The incoming call whose handler runs on this thread right now. A Call
// that unwinding destroys while it is still unanswered hands its duty back
// here instead of answering, so that the dispatcher can answer with the
// exception's own text.
class Dispatch
{
public:
  explicit Dispatch (GDBusMethodInvocation *invocation) noexcept
      : invocation_ (invocation), outer_ (current ())
  {
    current () = this;
  }
  Dispatch (const Dispatch &) = delete;
  Dispatch &operator= (const Dispatch &) = delete;
  ~Dispatch () { current () = outer_; }

  static Dispatch *&current () noexcept
  {
    thread_local Dispatch *dispatch = nullptr;
    return dispatch;
  }

  // Whether a call of @invocation, unanswered, may hand its duty back now.
  bool takes_back (GDBusMethodInvocation *invocation, int uncaught_before) noexcept
  {
    if (invocation != invocation_ || std::uncaught_exceptions () <= uncaught_before)
      return false;
    orphaned_ = true;
    return true;
  }

  // Called from the dispatcher's catch: answers if the duty came back.
  void fail (const char *what) noexcept
  {
    if (std::exchange (orphaned_, false))
      g_dbus_method_invocation_return_dbus_error (invocation_, failed_error_name, what);
  }

private:
  GDBusMethodInvocation *invocation_;
  Dispatch *outer_;
  bool orphaned_ = false;
};

} // namespace detail

/**
 * One incoming call, with the duty to answer it exactly once: with reply()
 * or with fail(). Move-only. A call that goes away unanswered answers
 * org.freedesktop.DBus.Error.Failed, so no caller is left waiting. The
 * answer may be given from any thread, at once or later.
 *
 * R is Reply for the string methods (Call) and Formats for formats
 * (FormatsCall).
 */
template <typename R>
class [[nodiscard]] BasicCall
{
public:
  /** The type of the answer. */
  using reply_type = R;

  /**
   * Takes the duty to answer @invocation, a call of @method delivered by
   * @object's "handle-" signal: a C handler may wrap its invocation so.
   * Keeps a reference on @object until answered.
   */
  BasicCall (AddonManager *object, GDBusMethodInvocation *invocation,
             StringMethod method) noexcept requires std::is_same_v<R, Reply>
      : object_ (static_cast<AddonManager *> (g_object_ref (object))),
        invocation_ (invocation),
        method_ (method),
        uncaught_ (std::uncaught_exceptions ())
  {
  }

  /** Takes the duty to answer @invocation, a formats call delivered by @object. */
  BasicCall (AddonManager *object,
             GDBusMethodInvocation *invocation) noexcept requires std::is_same_v<R, Formats>
      : object_ (static_cast<AddonManager *> (g_object_ref (object))),
        invocation_ (invocation),
        uncaught_ (std::uncaught_exceptions ())
  {
  }

  BasicCall (const BasicCall &) = delete;
  BasicCall &operator= (const BasicCall &) = delete;

  /** Takes over @other's duty; @other is left answered. */
  BasicCall (BasicCall &&other) noexcept
      : object_ (std::exchange (other.object_, nullptr)),
        invocation_ (std::exchange (other.invocation_, nullptr)), method_ (other.method_),
        uncaught_ (std::uncaught_exceptions ())
  {
  }

  /** Drops (so answers Failed) a call this one still holds, then takes over @other's. */
  BasicCall &operator= (BasicCall &&other) noexcept
  {
    if (this != &other)
      {
        drop ();
        object_ = std::exchange (other.object_, nullptr);
        invocation_ = std::exchange (other.invocation_, nullptr);
        method_ = other.method_;
        uncaught_ = std::uncaught_exceptions ();
      }
    return *this;
  }

  /** Answers Failed if the call is still unanswered. */
  ~BasicCall () { drop (); }

  /** Whether the call still waits for its answer. */
  bool pending () const noexcept { return invocation_ != nullptr; }

  /** Answers with @reply. Only while pending(). */
  void reply (const R &reply)
  {
    g_return_if_fail (pending ());
    if constexpr (std::is_same_v<R, Formats>)
      {
        auto manifest = detail::borrow_strv (reply.manifest_versions);
        auto package = detail::borrow_strv (reply.package_format_versions);
        auto signing = detail::borrow_strv (reply.signing_method_versions);
        GDBusMethodInvocation *invocation = std::exchange (invocation_, nullptr);
        addon_manager_complete_formats (object_, invocation, reply.value, manifest.data (), package.data (),
                                        signing.data (), reply.architecture.c_str ());
      }
    else
      string_method (method_).complete (object_, std::exchange (invocation_, nullptr), reply.value,
                                        reply.stdout_text.c_str ());
    release_object ();
  }

  /** Answers with @value and @stdout_text. Only while pending(). */
  void reply (int value, CString stdout_text) requires std::is_same_v<R, Reply>
  {
    g_return_if_fail (pending ());
    string_method (method_).complete (object_, std::exchange (invocation_, nullptr), value,
                                      stdout_text.c_str ());
    release_object ();
  }

  /**
   * Answers with the D-Bus error @error_name (a valid D-Bus error name,
   * e.g. "com.trel.AddonManager.Error.NotFound") and @message. Only while
   * pending().
   */
  void fail (CString error_name, CString message) noexcept
  {
    g_return_if_fail (pending ());
    g_dbus_method_invocation_return_dbus_error (std::exchange (invocation_, nullptr), error_name.c_str (),
                                                message.c_str ());
    release_object ();
  }

  /** The invocation, borrowed, while pending(); nullptr once answered. */
  GDBusMethodInvocation *invocation () const noexcept { return invocation_; }

  /** The caller's unique bus name, or nullptr (peer to peer, or answered). */
  const char *sender () const noexcept
  {
    return invocation_ ? g_dbus_method_invocation_get_sender (invocation_) : nullptr;
  }

private:
  void release_object () noexcept
  {
    if (AddonManager *object = std::exchange (object_, nullptr))
      g_object_unref (object);
  }

  void drop () noexcept
  {
    if (invocation_)
      {
        detail::Dispatch *dispatch = detail::Dispatch::current ();
        if (dispatch && dispatch->takes_back (invocation_, uncaught_))
          invocation_ = nullptr;
        else
          g_dbus_method_invocation_return_dbus_error (std::exchange (invocation_, nullptr), failed_error_name,
                                                      "The service dropped the call without an answer");
      }
    release_object ();
  }

  AddonManager *object_;
  GDBusMethodInvocation *invocation_;
  StringMethod method_ = StringMethod::install; // unused for formats
  int uncaught_;
};

/** An incoming call of a string method; answered with a Reply. */
using Call = BasicCall<Reply>;

/** An incoming formats call; answered with a Formats. */
using FormatsCall = BasicCall<Formats>;

// ---------------------------------------------------------------------------
// The service.

/**
 * Serves com.trel.AddonManager: a skeleton whose calls go to one handler
 * per method.
 *
 * A handler of a string method is a callable of either form:
 *
 *   - `Reply (const std::string &argument)`: answers at once with what it
 *     returns;
 *   - `void (Call call, const std::string &argument)`: takes the call and
 *     answers it, at once or later (keep the Call; see BasicCall).
 *
 * A formats handler is `Formats ()` or `void (FormatsCall call)`. A method
 * with no handler is answered with org.freedesktop.DBus.Error.UnknownMethod
 * by the library. An exception that escapes a handler while the call is
 * unanswered becomes an org.freedesktop.DBus.Error.Failed reply with the
 * exception's what() text.
 *
 * Handlers run in the main context of the thread that exported the
 * service. Set them before exporting, and destroy the service in that
 * thread. Move-only; moving keeps the handlers and the exports.
 */
class Service
{
public:
  /** A service with a new skeleton, no handlers, exported nowhere. */
  Service () : state_ (std::make_unique<State> ())
  {
    State *state = state_.get ();
    state->skeleton = Skeleton::create ();
    for (const auto &m : string_methods)
      {
        Slot &slot = state->slots[static_cast<std::size_t> (m.key)];
        slot = Slot{ state, m.key };
        state->ids[static_cast<std::size_t> (m.key)] = g_signal_connect (
            state->skeleton.get (), m.signal_name, G_CALLBACK (&Service::on_string_call), &slot);
      }
    state->ids[string_methods.size ()] = g_signal_connect (state->skeleton.get (), "handle-formats",
                                                           G_CALLBACK (&Service::on_formats_call), state);
  }

  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;
  /** Takes over @other's skeleton, handlers and exports. */
  Service (Service &&) noexcept = default;
  /** Unexports this service, then takes over @other's. */
  Service &operator= (Service &&other) noexcept
  {
    if (this != &other)
      {
        close ();
        state_ = std::move (other.state_);
      }
    return *this;
  }

  /** Unexports the skeleton and detaches the handlers. Calls still pending stay answerable. */
  ~Service () { close (); }

  /** Sets the handler of @method (see the class comment for its forms). */
  template <typename F>
  Service &on (StringMethod method, F &&handler)
  {
    using Fn = std::decay_t<F>;
    auto fn = std::make_shared<Fn> (std::forward<F> (handler));
    StringHandler &slot = state_->handlers[static_cast<std::size_t> (method)];
    if constexpr (std::is_invocable_v<Fn &, Call &&, const std::string &>)
      slot = [fn] (Call &&call, const std::string &argument) { (*fn) (std::move (call), argument); };
    else if constexpr (std::is_invocable_r_v<Reply, Fn &, const std::string &>)
      slot = [fn] (Call &&call, const std::string &argument) { call.reply ((*fn) (argument)); };
    else
      static_assert (std::is_invocable_r_v<Reply, Fn &, const std::string &>,
                     "a handler is Reply (const std::string &) or void (Call, const std::string &)");
    return *this;
  }

  /** Sets the install handler. */
  template <typename F>
  Service &on_install (F &&h)
  {
    return on (StringMethod::install, std::forward<F> (h));
  }
  /** Sets the preinstall handler. */
  template <typename F>
  Service &on_preinstall (F &&h)
  {
    return on (StringMethod::preinstall, std::forward<F> (h));
  }
  /** Sets the uninstall handler. */
  template <typename F>
  Service &on_uninstall (F &&h)
  {
    return on (StringMethod::uninstall, std::forward<F> (h));
  }
  /** Sets the start handler. */
  template <typename F>
  Service &on_start (F &&h)
  {
    return on (StringMethod::start, std::forward<F> (h));
  }
  /** Sets the stop handler. */
  template <typename F>
  Service &on_stop (F &&h)
  {
    return on (StringMethod::stop, std::forward<F> (h));
  }
  /** Sets the list handler. */
  template <typename F>
  Service &on_list (F &&h)
  {
    return on (StringMethod::list, std::forward<F> (h));
  }
  /** Sets the info handler. */
  template <typename F>
  Service &on_info (F &&h)
  {
    return on (StringMethod::info, std::forward<F> (h));
  }

  /** Sets the formats handler: `Formats ()` or `void (FormatsCall call)`. */
  template <typename F>
  Service &on_formats (F &&handler)
  {
    using Fn = std::decay_t<F>;
    auto fn = std::make_shared<Fn> (std::forward<F> (handler));
    if constexpr (std::is_invocable_v<Fn &, FormatsCall &&>)
      state_->formats = [fn] (FormatsCall &&call) { (*fn) (std::move (call)); };
    else if constexpr (std::is_invocable_r_v<Formats, Fn &>)
      state_->formats = [fn] (FormatsCall &&call) { call.reply ((*fn) ()); };
    else
      static_assert (std::is_invocable_r_v<Formats, Fn &>,
                     "a formats handler is Formats () or void (FormatsCall)");
    return *this;
  }

  /**
   * Exports the service at @object_path on @connection. Calls are then
   * dispatched in the thread-default main context of the calling thread.
   * The same service may be exported on several connections.
   */
  [[nodiscard]] Expected<void> export_on (GDBusConnection *connection, const char *object_path)
  {
    GError *error = nullptr;
    if (!g_dbus_interface_skeleton_export (state_->skeleton.interface_skeleton (), connection, object_path,
                                           &error))
      return Unexpected (Error::take (error));
    return {};
  }

  /** Unexports the service from every connection; harmless when not exported. */
  void unexport () noexcept
  {
    GDBusInterfaceSkeleton *skeleton = state_ ? state_->skeleton.interface_skeleton () : nullptr;
    if (skeleton && g_dbus_interface_skeleton_get_connection (skeleton))
      g_dbus_interface_skeleton_unexport (skeleton);
  }

  /** Unexports the service from @connection; harmless when not exported there. */
  void unexport_from (GDBusConnection *connection) noexcept
  {
    GDBusInterfaceSkeleton *skeleton = state_ ? state_->skeleton.interface_skeleton () : nullptr;
    if (skeleton && g_dbus_interface_skeleton_has_connection (skeleton, connection))
      g_dbus_interface_skeleton_unexport_from_connection (skeleton, connection);
  }

  /** The skeleton, borrowed. */
  AddonManager *get () const noexcept { return state_ ? state_->skeleton.get () : nullptr; }

  /** The owner of the skeleton. */
  const Skeleton &skeleton () const noexcept { return state_->skeleton; }

private:
  using StringHandler = std::function<void (Call &&, const std::string &)>;
  struct State;

  struct Slot
  {
    State *state = nullptr;
    StringMethod key = StringMethod::install;
  };

  // On the heap, so that the signal connections' data stays put when the
  // Service moves.
  struct State
  {
    Skeleton skeleton;
    std::array<StringHandler, string_methods.size ()> handlers;
    std::function<void (FormatsCall &&)> formats;
    std::array<Slot, string_methods.size ()> slots;
    std::array<gulong, string_methods.size () + 1> ids{};
  };

  void close () noexcept
  {
    if (!state_)
      return;
    unexport ();
    for (gulong id : state_->ids)
      if (id)
        g_signal_handler_disconnect (state_->skeleton.get (), id);
    state_.reset ();
  }

  static gboolean on_string_call (AddonManager *object, GDBusMethodInvocation *invocation,
                                  const gchar *argument, gpointer data) noexcept
  {
    auto *slot = static_cast<Slot *> (data);
    const StringHandler &handler = slot->state->handlers[static_cast<std::size_t> (slot->key)];
    if (!handler)
      return FALSE; // the library answers UnknownMethod
    detail::Dispatch guard (invocation);
    try
      {
        Call call (object, invocation, slot->key);
        handler (std::move (call), std::string (argument));
      }
    catch (const std::exception &e)
      {
        guard.fail (e.what ());
      }
    catch (...)
      {
        guard.fail ("The handler threw an exception");
      }
    return TRUE;
  }

  static gboolean on_formats_call (AddonManager *object, GDBusMethodInvocation *invocation,
                                   gpointer data) noexcept
  {
    auto *state = static_cast<State *> (data);
    if (!state->formats)
      return FALSE;
    detail::Dispatch guard (invocation);
    try
      {
        FormatsCall call (object, invocation);
        state->formats (std::move (call));
      }
    catch (const std::exception &e)
      {
        guard.fail (e.what ());
      }
    catch (...)
      {
        guard.fail ("The handler threw an exception");
      }
    return TRUE;
  }

  std::unique_ptr<State> state_;
};

} // namespace v1

} // namespace addon_manager
