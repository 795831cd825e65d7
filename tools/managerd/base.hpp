// What every module of the daemon takes from the C++ API: its owners and
// its one error convention.
//
// A function that can fail returns Expected<T> (Expected<void> when it has
// nothing else to give): the value, or an Error whose message() is one
// line fit for the log, a reply or a start-up message. The daemon's own
// failures are G_IO_ERROR_FAILED unless a caller must tell one kind from
// another by its code (a lock held by another process is G_IO_ERROR_BUSY, a
// registry removed while open G_IO_ERROR_NOT_FOUND). A GError met at a GIO
// call becomes an Error there (failure (GError *)); an Error goes back to a
// GError only where GIO takes one (to_gerror, for a GTask).
#pragma once

#include "addonmanager.hpp"
#include "addonmanager/owners.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace managerd {

using addon_manager::Call;
using addon_manager::CharsPtr;
using addon_manager::Error;
using addon_manager::ErrorPtr;
using addon_manager::Expected;
using addon_manager::ObjectPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using addon_manager::Reply;
using addon_manager::StrvPtr;
using addon_manager::Unexpected;
using addon_manager::VariantPtr;

// A failure of the daemon's own that @message says.
inline Unexpected
failure (std::string message, int code = G_IO_ERROR_FAILED)
{
  return Unexpected (Error (G_IO_ERROR, code, std::move (message)));
}

// The failure that GIO reported in @error, which it takes.
inline Unexpected
failure (GError *error)
{
  return Unexpected (Error::take (error));
}

// The error of @result, passed on to a caller of another type.
template <typename T>
Unexpected
failure_of (const Expected<T> &result)
{
  return Unexpected (result.error ());
}

// @error as a GError, for what GIO takes (the caller owns it).
inline GError *
to_gerror (const Error &error)
{
  return g_error_new_literal (error.domain (), error.code (), error.message ().c_str ());
}

} // namespace managerd
