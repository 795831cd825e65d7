/* addonmanager/methods.hpp: the interface's methods, as one C++ table.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
/**
 * @file
 * @brief The interface's methods, as one C++ table: Reply, Formats,
 * string_methods, formats_method, method_names.
 *
 * Part of addonmanager.hpp, which is the header to include. The seven
 * methods that take one string and answer a Reply are the rows of
 * string_methods; formats, the one with no argument and a reply of its
 * own, is formats_method beside them. Each row holds the method's names
 * and the C functions that call and answer it, so that a program walks
 * the table instead of writing anything out once per method.
 */
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace addon_manager {

inline namespace v1 {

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

/** The row of @p method in string_methods. */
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
// formats: no argument, and a reply of its own.

/** The formats method: its names and the C functions that call and answer it. */
struct FormatsMethodInfo
{
  /** The type of addon_manager_call_formats(). */
  using Start = void (*) (AddonManager *, GCancellable *, GAsyncReadyCallback, gpointer);
  /** The type of addon_manager_call_formats_finish(). */
  using Finish = gboolean (*) (AddonManager *, gint *, gchar ***, gchar ***, gchar ***, gchar **,
                               GAsyncResult *, GError **);
  /** The type of addon_manager_call_formats_sync(). */
  using Sync = gboolean (*) (AddonManager *, gint *, gchar ***, gchar ***, gchar ***, gchar **,
                             GCancellable *, GError **);
  /** The type of addon_manager_complete_formats(). */
  using Complete = void (*) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *const *,
                             const gchar *const *, const gchar *const *, const gchar *);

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

/** The formats method, the one the string_methods leave out. */
inline constexpr FormatsMethodInfo formats_method = {
  "formats",
  "handle-formats",
  addon_manager_call_formats,
  addon_manager_call_formats_finish,
  addon_manager_call_formats_sync,
  addon_manager_complete_formats,
};

/** How many methods the interface has: the string methods and formats. */
inline constexpr std::size_t method_count = string_methods.size () + 1;

/**
 * The D-Bus names of all the methods: those of string_methods in their
 * order, then formats.
 */
inline constexpr std::array<const char *, method_count> method_names = [] {
  std::array<const char *, method_count> names{};
  for (std::size_t i = 0; i < string_methods.size (); i++)
    names[i] = string_methods[i].name;
  names[string_methods.size ()] = formats_method.name;
  return names;
}();

} // namespace v1

} // namespace addon_manager

#endif // C++20
