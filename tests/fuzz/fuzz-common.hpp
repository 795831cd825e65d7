// What both fuzz harnesses share: a reader over the fuzzer's bytes, a
// peer-to-peer connection pair on a socketpair, a bounded main-loop driver,
// and the making of message bodies from untrusted bytes.
#pragma once

#include "addonmanager.h"
#include "addonmanager-methods.hpp"
#include "addonmanager/owners.hpp"
#include "support/support.hpp"

#include <gio/gio.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace addon_manager::fuzz {

using support::object_path;

// A finding: says what was wrong and aborts, so that libFuzzer keeps the
// input that led here.
[[noreturn]] inline void fail (const char *format, ...) G_GNUC_PRINTF (1, 2);

inline void
fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  CharsPtr text (g_strdup_vprintf (format, args));
  va_end (args);
  g_printerr ("fuzz: FINDING: %s\n", text.get ());
  abort ();
}

// With FUZZ_TRACE set, each input says what happened to it, on stderr:
// for reading a corpus, not for fuzzing.
inline bool
tracing ()
{
  static const bool on = g_getenv ("FUZZ_TRACE") != nullptr;
  return on;
}

#define FUZZ_TRACE(...)                                                                                      \
  do                                                                                                         \
    if (::addon_manager::fuzz::tracing ())                                                                   \
      g_printerr ("fuzz: " __VA_ARGS__);                                                                     \
  while (0)

// GLib's writer, except that a critical (and an error) aborts at once.
// GLib's own fatal-criticals would stop the process with SIGTRAP, which
// libFuzzer does not catch, so no input would be kept.
inline GLogWriterOutput
abort_on_critical (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  GLogWriterOutput written = g_log_writer_default (level, fields, n_fields, nullptr);
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
    abort ();
  return written;
}

// What each harness does first, before any other GLib call.
inline void
initialize ()
{
  // GLib's slice allocator would hide allocations from the sanitizers.
  g_setenv ("G_SLICE", "always-malloc", FALSE);
  g_log_set_writer_func (abort_on_critical, nullptr, nullptr);
}

// Takes the fuzzer's bytes from the front; once they run out every read
// gives zeros, so that each input, however short, is a complete case.
class Input
{
public:
  Input (const std::uint8_t *data, std::size_t size) noexcept : data_ (data), size_ (size) {}

  std::uint8_t byte () noexcept { return size_ > 0 ? (size_--, *data_++) : 0; }

  // Up to @n bytes.
  std::string_view take (std::size_t n) noexcept
  {
    n = std::min (n, size_);
    std::string_view taken (reinterpret_cast<const char *> (data_), n);
    data_ += n;
    size_ -= n;
    return taken;
  }

  // A string of up to 255 bytes, its length in the byte before it.
  std::string text () { return std::string (take (byte ())); }

  std::string_view rest () noexcept { return take (size_); }

private:
  const std::uint8_t *data_;
  std::size_t size_;
};

using support::iterate_until;
using support::PeerPair;

// Runs what is already due in the default main context, and no more.
inline void
iterate_pending ()
{
  for (int i = 0; i < 1000 && g_main_context_iteration (nullptr, FALSE); i++)
    ;
}

// The two ends of a socketpair, authenticated as client and as anonymous
// server, in the default main context.
inline PeerPair
make_peer_pair ()
{
  ErrorPtr error;
  PeerPair pair = support::make_peer_pair (out_ptr (error));
  if (error)
    fail ("peer connections: %s", error->message);
  return pair;
}

// A tuple type string for a message body: @type itself when it is a valid,
// definite tuple type, else @type wrapped in one; empty when @type is no
// type at all or no D-Bus type.
inline std::string
tuple_type (std::string type)
{
  // The type ends at the first NUL, as for every C consumer of it.
  type.resize (strlen (type.c_str ()));
  if (!g_variant_type_string_is_valid (type.c_str ()))
    return {};
  const GVariantType *t = reinterpret_cast<const GVariantType *> (type.c_str ());
  if (!g_variant_type_is_definite (t))
    return {};
  if (!g_variant_type_is_tuple (t))
    type = "(" + type + ")";
  // A message body must be a D-Bus signature too: no maybe types, no bare
  // dictionary entries (GIO asserts against others in set_body).
  const std::string inner = type.substr (1, type.size () - 2);
  if (!g_variant_is_signature (inner.c_str ()))
    return {};
  return type;
}

// A body of the tuple type @type read from @bytes as untrusted serialised
// data, in normal form: a full reference. @type must come from tuple_type().
inline VariantPtr
body_from_bytes (const std::string &type, std::string_view bytes)
{
  Owned<GBytes, g_bytes_unref> copy (g_bytes_new (bytes.data (), bytes.size ()));
  VariantPtr raw (g_variant_ref_sink (
      g_variant_new_from_bytes (reinterpret_cast<const GVariantType *> (type.c_str ()), copy.get (), FALSE)));
  return VariantPtr (g_variant_get_normal_form (raw.get ()));
}

// The method of the table that @member names, or nullptr.
inline const MethodRow *
find_method (const char *member)
{
  if (member == nullptr)
    return nullptr;
  for (const MethodRow &m : methods)
    if (std::string_view (m.name) == member)
      return &m;
  return nullptr;
}

// The D-Bus signature (no parentheses) of the method's in-arguments and of
// its reply.
inline const char *
in_signature (const MethodRow &m)
{
  return m.in_arg != nullptr ? "s" : "";
}

inline const char *
reply_signature (const MethodRow &m)
{
  return m.reply == ReplyShape::formats ? "iasasass" : "is";
}

} // namespace addon_manager::fuzz
