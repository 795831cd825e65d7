// The layout of the interface description's records: GIO's public record,
// whole and first, then the fields that the library's generic code reads.
// A pointer to the public record of one of these is a pointer to the
// extended record. The library defines its description with these, and the
// tests read the extra fields through them.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <type_traits>

namespace addon_manager {

struct ExtendedArgInfo
{
  GDBusArgInfo parent_struct;
  gboolean use_gvariant;
};

struct ExtendedMethodInfo
{
  GDBusMethodInfo parent_struct;
  const gchar *signal_name;
  gboolean pass_fdlist;
};

struct ExtendedSignalInfo
{
  GDBusSignalInfo parent_struct;
  const gchar *signal_name;
};

struct ExtendedPropertyInfo
{
  GDBusPropertyInfo parent_struct;
  const gchar *hyphen_name;
  gboolean use_gvariant;
};

struct ExtendedInterfaceInfo
{
  GDBusInterfaceInfo parent_struct;
  const gchar *hyphen_name;
};

template <typename Extended>
constexpr bool
extends_its_first_member ()
{
  return std::is_standard_layout_v<Extended> && offsetof (Extended, parent_struct) == 0;
}
static_assert (extends_its_first_member<ExtendedArgInfo> ());
static_assert (extends_its_first_member<ExtendedMethodInfo> ());
static_assert (extends_its_first_member<ExtendedSignalInfo> ());
static_assert (extends_its_first_member<ExtendedPropertyInfo> ());
static_assert (extends_its_first_member<ExtendedInterfaceInfo> ());

} // namespace addon_manager
