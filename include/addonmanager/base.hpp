/* addonmanager/base.hpp: what the parts of the C++ API share.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
/**
 * @file
 * @brief What the parts of the C++ API share: CString.
 *
 * Part of addonmanager.hpp, which is the header to include: borrowed
 * string arguments, taking over what C out-parameters hand back, and the
 * owner of one reference on a GObject that Proxy, Skeleton and Connection
 * share (the last two are the header's own).
 */
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager.h"
#include "addonmanager/owners.hpp"

#include <string>
#include <utility>
#include <vector>

/**
 * The C++ API of libaddonmanager: clients and services of the D-Bus
 * interface com.trel.AddonManager over the C functions of addonmanager.h.
 */
namespace addon_manager {

// The C++ API's version. Being inline, it is invisible to users:
// addon_manager::Client names addon_manager::v1::Client.
inline namespace v1 {

namespace detail {

// Takes over a string from a C out-parameter.
inline std::string
take_string (gchar *raw)
{
  CharsPtr owned (raw);
  return owned ? std::string (owned.get ()) : std::string ();
}

// Takes over a NULL-terminated string array from a C out-parameter.
inline std::vector<std::string>
take_strv (gchar **raw)
{
  StrvPtr owned (raw);
  std::vector<std::string> list;
  for (gchar **p = owned.get (); p && *p; p++)
    list.emplace_back (*p);
  return list;
}

// A NULL-terminated array of borrowed pointers into `list`.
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

// Owns one reference on a GObject of type T: the common part of Proxy and
// Skeleton (T is AddonManager) and of Connection (T is GDBusConnection).
template <typename T>
class ObjectOwner
{
public:
  /** Owns nothing. */
  ObjectOwner () noexcept = default;
  /** Takes over the reference on @p adopted that the caller owned. */
  explicit ObjectOwner (T *adopted) noexcept : object_ (adopted) {}
  ObjectOwner (const ObjectOwner &) = delete;
  ObjectOwner &operator= (const ObjectOwner &) = delete;
  /** Takes over @p other's reference; @p other is left empty. */
  ObjectOwner (ObjectOwner &&other) noexcept = default;
  /** Drops the reference held, then takes over @p other's. */
  ObjectOwner &operator= (ObjectOwner &&other) noexcept = default;
  /** Drops the reference held, if any. */
  ~ObjectOwner () = default;

  /** The object, borrowed; nullptr when empty. */
  T *get () const noexcept { return object_.get (); }
  /** Whether an object is owned. */
  explicit operator bool () const noexcept { return object_ != nullptr; }
  /** Gives the reference to the caller, who must drop it; leaves the owner empty. */
  [[nodiscard]] T *release () noexcept { return object_.release (); }
  /** Drops the reference held, if any; leaves the owner empty. */
  void reset () noexcept { object_.reset (); }

private:
  ObjectPtr<T> object_;
};

} // namespace detail

/**
 * A NUL-terminated string argument, borrowed for the duration of one call:
 * a `const char *` or a `std::string`, converted implicitly. (A
 * `std::string_view` need not be NUL-terminated; make a `std::string` of
 * it.)
 */
class CString
{
public:
  /** Borrows @p s, which must not be NULL. */
  CString (const char *s) noexcept : s_ (s) {}
  /** Borrows the characters of @p s, which must outlive the call. */
  CString (const std::string &s) noexcept : s_ (s.c_str ()) {}

  /** The borrowed characters. */
  const char *c_str () const noexcept { return s_; }

private:
  const char *s_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
