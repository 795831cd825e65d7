// The one table of the interface's methods. The static D-Bus description,
// the handler signals, the client calls, the completions and the tests'
// case tables are all made from it.
#pragma once

#include "addonmanager.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace addon_manager {

inline constexpr const char interface_name[] = "com.trel.AddonManager";

enum class Method : std::size_t
{
  install,
  preinstall,
  uninstall,
  start,
  stop,
  list,
  info,
  formats,
};

// The two shapes a reply takes.
enum class ReplyShape
{
  value_stdout, // (is)
  formats,      // (iasasass)
};

struct Arg
{
  const char *name;
  const char *signature;
};

inline constexpr Arg value_stdout_args[] = {
  { "value", "i" },
  { "stdout", "s" },
};

inline constexpr Arg formats_args[] = {
  { "value", "i" },
  { "manifest_versions", "as" },
  { "package_format_versions", "as" },
  { "signing_method_versions", "as" },
  { "architecture", "s" },
};

constexpr std::span<const Arg>
reply_args (ReplyShape reply)
{
  return reply == ReplyShape::formats ? std::span<const Arg> (formats_args)
                                      : std::span<const Arg> (value_stdout_args);
}

// g_variant_get()/g_variant_new() format of a reply body: the ^as form
// reads and writes NULL-terminated string arrays directly.
constexpr const char *
reply_format (ReplyShape reply)
{
  return reply == ReplyShape::formats ? "(i^as^as^ass)" : "(is)";
}

struct MethodRow
{
  Method key;
  const char *name;        // D-Bus method name
  const char *signal_name; // "handle-" + name
  const char *c_symbol;    // value of the CSymbol annotation
  const char *in_arg;      // name of the one string in-argument, or nullptr
  ReplyShape reply;
  std::size_t slot; // offset of the handler slot in AddonManagerIface
};

inline constexpr std::array<MethodRow, 8> methods = { {
    { Method::install, "install", "handle-install", "addonmanager_install", "name", ReplyShape::value_stdout,
      offsetof (AddonManagerIface, handle_install) },
    { Method::preinstall, "preinstall", "handle-preinstall", "addonmanager_preinstall", "name",
      ReplyShape::value_stdout, offsetof (AddonManagerIface, handle_preinstall) },
    { Method::uninstall, "uninstall", "handle-uninstall", "addonmanager_uninstall", "name",
      ReplyShape::value_stdout, offsetof (AddonManagerIface, handle_uninstall) },
    { Method::start, "start", "handle-start", "addonmanager_start", "name", ReplyShape::value_stdout,
      offsetof (AddonManagerIface, handle_start) },
    { Method::stop, "stop", "handle-stop", "addonmanager_stop", "name", ReplyShape::value_stdout,
      offsetof (AddonManagerIface, handle_stop) },
    { Method::list, "list", "handle-list", "addonmanager_list", "command", ReplyShape::value_stdout,
      offsetof (AddonManagerIface, handle_list) },
    { Method::info, "info", "handle-info", "addonmanager_info", "command", ReplyShape::value_stdout,
      offsetof (AddonManagerIface, handle_info) },
    { Method::formats, "formats", "handle-formats", "addonmanager_formats", nullptr, ReplyShape::formats,
      offsetof (AddonManagerIface, handle_formats) },
} };

constexpr const MethodRow &
row (Method m)
{
  return methods[static_cast<std::size_t> (m)];
}

namespace checks {

constexpr bool
keys_are_indices ()
{
  for (std::size_t i = 0; i < methods.size (); i++)
    if (static_cast<std::size_t> (methods[i].key) != i)
      return false;
  return true;
}

constexpr bool
names_are_derived ()
{
  for (const auto &m : methods)
    {
      const std::string_view name = m.name;
      const std::string_view signal = m.signal_name;
      const std::string_view symbol = m.c_symbol;
      if (!signal.starts_with ("handle-") || signal.substr (7) != name)
        return false;
      if (!symbol.starts_with ("addonmanager_") || symbol.substr (13) != name)
        return false;
    }
  return true;
}

// The slots stand in alphabetical order of the method names, one after the
// other, each a function pointer wide.
constexpr bool
slots_are_alphabetical ()
{
  for (const auto &a : methods)
    {
      std::size_t before = 0;
      for (const auto &b : methods)
        if (std::string_view (b.name) < std::string_view (a.name))
          before++;
      if (a.slot != sizeof (GTypeInterface) + before * sizeof (void (*) ()))
        return false;
    }
  return true;
}

constexpr bool
only_formats_lacks_an_argument ()
{
  for (const auto &m : methods)
    if ((m.in_arg == nullptr) != (m.key == Method::formats)
        || (m.reply == ReplyShape::formats) != (m.key == Method::formats))
      return false;
  return true;
}

static_assert (keys_are_indices ());
static_assert (names_are_derived ());
static_assert (slots_are_alphabetical ());
static_assert (only_formats_lacks_an_argument ());
static_assert (sizeof (AddonManagerIface)
               == sizeof (GTypeInterface) + methods.size () * sizeof (void (*) ()));

} // namespace checks

} // namespace addon_manager
