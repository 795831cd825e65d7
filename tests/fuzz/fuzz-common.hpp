// What both fuzz harnesses share: a reader over the fuzzer's bytes, a
// peer-to-peer connection pair on a socketpair, a bounded main-loop driver,
// and the making of message bodies from untrusted bytes.
#pragma once

#include "addonmanager.h"
#include "addonmanager-methods.hpp"
#include "addonmanager/owners.hpp"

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

inline constexpr const char object_path[] = "/com/trel/AddonManager";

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

// Iterates the default main context until @done holds or @seconds have
// passed. Returns whether @done holds.
inline bool
iterate_until (const std::function<bool ()> &done, guint seconds = 5)
{
  bool timed_out = false;
  Owned<GSource, g_source_unref> timer (g_timeout_source_new_seconds (seconds));
  g_source_set_callback (
      timer.get (),
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach (timer.get (), nullptr);
  while (!done () && !timed_out)
    g_main_context_iteration (nullptr, TRUE);
  g_source_destroy (timer.get ());
  return done ();
}

// Runs what is already due in the default main context, and no more.
inline void
iterate_pending ()
{
  for (int i = 0; i < 1000 && g_main_context_iteration (nullptr, FALSE); i++)
    ;
}

struct PeerPair
{
  ObjectPtr<GDBusConnection> client;
  ObjectPtr<GDBusConnection> server;

  bool closed () const
  {
    return !client || !server || g_dbus_connection_is_closed (client.get ())
           || g_dbus_connection_is_closed (server.get ());
  }
};

// The two ends of a socketpair, authenticated as client and as anonymous
// server, in the default main context.
inline PeerPair
make_peer_pair ()
{
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    fail ("socketpair failed");
  CharsPtr guid (g_dbus_generate_guid ());
  PeerPair pair;
  int pending = 2;
  struct Done
  {
    ObjectPtr<GDBusConnection> *slot;
    int *pending;
  };
  auto make_end = [&] (int fd, GDBusConnectionFlags flags, const gchar *server_guid,
                       ObjectPtr<GDBusConnection> *slot) {
    ErrorPtr error;
    ObjectPtr<GSocket> socket (g_socket_new_from_fd (fd, out_ptr (error)));
    if (!socket)
      fail ("g_socket_new_from_fd: %s", error->message);
    ObjectPtr<GSocketConnection> stream (g_socket_connection_factory_create_connection (socket.get ()));
    g_dbus_connection_new (
        G_IO_STREAM (stream.get ()), server_guid, flags, nullptr, nullptr,
        [] (GObject *, GAsyncResult *res, gpointer data) {
          auto *done = static_cast<Done *> (data);
          ErrorPtr e;
          done->slot->reset (g_dbus_connection_new_finish (res, out_ptr (e)));
          if (!*done->slot)
            fail ("peer connection: %s", e->message);
          --*done->pending;
          delete done;
        },
        new Done{ slot, &pending });
  };
  make_end (fds[0], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, &pair.client);
  make_end (fds[1],
            GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER
                                  | G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS),
            guid.get (), &pair.server);
  if (!iterate_until ([&] { return pending == 0; }, 20))
    fail ("the peer connections were not made within 20 s");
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
