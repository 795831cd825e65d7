/* addonmanager/expected.hpp: errors and results of the C++ API.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
/**
 * @file
 * @brief Errors and results of the C++ API: Error, Expected, Unexpected,
 * BadExpectedAccess.
 *
 * Part of addonmanager.hpp, which is the header to include. Expected is
 * std::expected<T, Error> where the library has it (C++23), and a class of
 * the same core interface otherwise. Without exceptions (-fno-exceptions)
 * value() on an error aborts: the fallback prints the error first, while
 * std::expected aborts as the standard library does.
 *
 * This reference describes the fallback. Where `<expected>` is there,
 * Expected, Unexpected and BadExpectedAccess are aliases of
 * std::expected<T, Error>, std::unexpected<Error> and
 * std::bad_expected_access<Error>, which offer all of the fallback's
 * members and more.
 */
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/base.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#endif

namespace addon_manager {

inline namespace v1 {

/** The D-Bus error a service sends for a call it could not answer otherwise. */
inline constexpr const char failed_error_name[] = "org.freedesktop.DBus.Error.Failed";

/**
 * What went wrong with a call: the GError that GIO reported, copied, plus
 * the D-Bus error name when the error came from the remote side.
 */
class Error
{
public:
  /** An empty error: domain 0, code 0, no message. */
  Error () = default;

  /** Copies what @p error (not NULL) says; @p error stays the caller's. */
  explicit Error (const GError *error)
      : domain_ (error->domain), code_ (error->code), gio_message_ (error->message ? error->message : "")
  {
    CharsPtr name (g_dbus_error_get_remote_error (error));
    if (name)
      {
        dbus_name_ = name.get ();
        remote_ = true;
      }
    ErrorPtr stripped (g_error_copy (error));
    g_dbus_error_strip_remote_error (stripped.get ());
    message_ = stripped->message ? stripped->message : "";
  }

  /**
   * An error of the program's own, with no D-Bus error name: @p message is
   * both message() and gio_message().
   */
  Error (GQuark domain, int code, std::string message)
      : domain_ (domain), code_ (code), gio_message_ (message), message_ (std::move (message))
  {
  }

  /**
   * Copies @p error and frees it: for the GError a C call just returned.
   * When the call failed without setting one (@p error is NULL), gives
   * unreported() of a call of nothing in particular.
   */
  [[nodiscard]] static Error take (GError *error) { return take (error, "A call"); }

  /**
   * Copies @p error and frees it, or, when @p error is NULL, gives
   * unreported (@p what): for a C call named @p what that returned FALSE or
   * NULL.
   */
  [[nodiscard]] static Error take (GError *error, const char *what)
  {
    if (!error)
      return unreported (what);
    ErrorPtr owned (error);
    return Error (owned.get ());
  }

  /**
   * The error of a call named @p what (such as "install") that failed without
   * saying why: G_IO_ERROR_FAILED, named org.freedesktop.DBus.Error.Failed
   * like a failure a service could not explain, with a message that names
   * @p what (or "A call" when it is NULL). It is not remote: nothing came
   * from the other side.
   */
  [[nodiscard]] static Error unreported (const char *what)
  {
    Error e (G_IO_ERROR, G_IO_ERROR_FAILED,
             std::string (what ? what : "A call") + " failed without an error");
    e.dbus_name_ = failed_error_name;
    return e;
  }

  /** The GError domain, such as G_DBUS_ERROR or G_IO_ERROR. */
  GQuark domain () const noexcept { return domain_; }

  /** The GError code within domain(). */
  int code () const noexcept { return code_; }

  /** Whether domain() and code() are @p domain and @p code. */
  bool matches (GQuark domain, int code) const noexcept { return domain_ == domain && code_ == code; }

  /**
   * What went wrong, in words: for a remote error, the text the remote side
   * sent, without the "GDBus.Error:NAME: " that GIO puts before it (the
   * name is dbus_name()); otherwise the GError's message.
   */
  const std::string &message () const noexcept { return message_; }

  /**
   * The GError's message as GIO made it. For a remote error it begins with
   * "GDBus.Error:" and the D-Bus error name.
   */
  const std::string &gio_message () const noexcept { return gio_message_; }

  /**
   * The D-Bus error name the remote side sent (such as
   * "org.freedesktop.DBus.Error.UnknownMethod"), or empty when the error
   * did not come from the remote side (a cancellation, a closed
   * connection). An unreported() error has the name too.
   */
  const std::string &dbus_name () const noexcept { return dbus_name_; }

  /** Whether the error came from the remote side with a D-Bus error name. */
  bool is_remote () const noexcept { return remote_; }

private:
  GQuark domain_ = 0;
  int code_ = 0;
  std::string gio_message_;
  std::string dbus_name_;
  std::string message_;
  bool remote_ = false;
};

namespace detail {

// One line about `error`: its D-Bus error name, if any, and its text.
inline std::string
describe (const Error &error)
{
  if (error.dbus_name ().empty ())
    return error.message ();
  return error.dbus_name () + ": " + error.message ();
}

} // namespace detail

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

/** A value of type T or the Error that kept it from being made. */
template <typename T>
using Expected = std::expected<T, Error>;

/** The failure side of an Expected, to return from a function. */
using Unexpected = std::unexpected<Error>;

/** Thrown by Expected::value() when it holds an Error; error() is that Error. */
using BadExpectedAccess = std::bad_expected_access<Error>;

#else

/** The failure side of an Expected, to return from a function. */
class Unexpected
{
public:
  /** Wraps @p error. */
  explicit Unexpected (Error error) noexcept : error_ (std::move (error)) {}

  // clang-format 14 would glue the ref-qualifiers to noexcept.
  // clang-format off
  /** The wrapped error. */
  const Error &error () const & noexcept { return error_; }
  /** The wrapped error. */
  Error &error () & noexcept { return error_; }
  /** The wrapped error, moved out. */
  Error &&error () && noexcept { return std::move (error_); }
  // clang-format on

private:
  Error error_;
};

/**
 * Thrown by Expected::value() when it holds an Error. Without exceptions
 * value() prints the error on stderr and aborts instead.
 */
class BadExpectedAccess : public std::exception
{
public:
  /** Keeps @p error. */
  explicit BadExpectedAccess (Error error)
      : error_ (std::move (error)),
        what_ ("addon_manager::Expected holds an error: " + detail::describe (error_))
  {
  }

  /** The error the Expected held. */
  const Error &error () const noexcept { return error_; }

  /** Says that an error was held, with its D-Bus error name and text. */
  const char *what () const noexcept override { return what_.c_str (); }

private:
  Error error_;
  std::string what_;
};

namespace detail {

[[noreturn]] inline void
bad_expected_access (const Error &error)
{
#if defined(__cpp_exceptions)
  throw BadExpectedAccess (error);
#else
  std::fprintf (stderr, "addon_manager::Expected::value() on an error: %s\n", describe (error).c_str ());
  std::fflush (stderr);
  std::abort ();
#endif
}

} // namespace detail

/**
 * A value of type T or the Error that kept it from being made: the core
 * of std::expected<T, Error>, for compilers whose library lacks it.
 *
 * @code
 * addon_manager::Expected<addon_manager::Reply> reply = client.install ("name");
 * if (!reply)
 *   g_printerr ("%s\n", reply.error ().message ().c_str ());
 * else
 *   g_print ("%d\n", reply->value);
 * @endcode
 *
 * @tparam T the type of the value; Expected<void> holds none.
 */
template <typename T>
class [[nodiscard]] Expected
{
public:
  /** The type of the value. */
  using value_type = T;
  /** The type of the error. */
  using error_type = Error;

  /** Holds @p value. */
  Expected (const T &value) : state_ (std::in_place_index<0>, value) {}
  /** Holds @p value. */
  Expected (T &&value) : state_ (std::in_place_index<0>, std::move (value)) {}
  /** Holds the error of @p failure. */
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

  /** The value, or @p fallback converted to T when an error is held. */
  template <typename U>
  T value_or (U &&fallback) const &
  {
    return has_value () ? **this : static_cast<T> (std::forward<U> (fallback));
  }

  // clang-format 14 would glue the ref-qualifiers to noexcept.
  // clang-format off
  /** The error. Only when !has_value(). */
  const Error &error () const & noexcept { return *std::get_if<1> (&state_); }
  /** The error. Only when !has_value(). */
  Error &error () & noexcept { return *std::get_if<1> (&state_); }
  /** The error, moved out. Only when !has_value(). */
  Error &&error () && noexcept { return std::move (*std::get_if<1> (&state_)); }
  // clang-format on

  // clang-format 14 would glue the ref-qualifiers to noexcept.
  // clang-format off
  /** The value. Only when has_value(). */
  T &operator* () & noexcept { return *std::get_if<0> (&state_); }
  /** The value. Only when has_value(). */
  const T &operator* () const & noexcept { return *std::get_if<0> (&state_); }
  /** The value, moved out. Only when has_value(). */
  T &&operator* () && noexcept { return std::move (*std::get_if<0> (&state_)); }
  // clang-format on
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
  /** Holds the error of @p failure. */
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

  // clang-format 14 would glue the ref-qualifiers to noexcept.
  // clang-format off
  /** The error. Only when !has_value(). */
  const Error &error () const & noexcept { return *error_; }
  /** The error. Only when !has_value(). */
  Error &error () & noexcept { return *error_; }
  /** The error, moved out. Only when !has_value(). */
  Error &&error () && noexcept { return std::move (*error_); }
  // clang-format on

private:
  std::optional<Error> error_;
};

#endif

} // namespace v1

} // namespace addon_manager

#endif // C++20
