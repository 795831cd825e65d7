// Fuzzes the client side: arbitrary replies to the calls of an
// AddonManagerProxy, from a service end that answers each call with a raw
// message built from the fuzzer's bytes.
//
// Input, byte 0 (the control byte):
//   bits 0-2  the method called, in the order of the method table
//   bit 3     call asynchronously (start and finish), else sync
//   bit 4     answer with an error reply, else with a method return
//   bit 5     before the call, the service emits a signal (see below)
// Signal, when bit 5 is set:
//   byte      even: PropertiesChanged for the proxy's interface, with the
//             changed (a{sv}) and invalidated (as) lists read from the two
//             strings that follow; odd: a signal on the interface, with a
//             member, a type and a body read from the three strings that
//             follow (each a length byte and bytes)
// Error reply: a string (length byte, bytes) for the error name, used when
//   it is a valid one; the rest is the error message.
// Method return:
//   byte      the body type: "(is)", "(iasasass)", "(s)", "()", "(ii)", or,
//             from 250 on, a type string that follows (length byte, bytes)
//   rest      the body, as untrusted serialised data of that type
//
// A call must succeed exactly when the reply is a method return whose body
// has the method's reply type; then the out-values hold what the body
// holds, and otherwise they are untouched and the error is set.
#include "fuzz-common.hpp"

#include <cstring>
#include <mutex>

using namespace addon_manager;
using namespace addon_manager::fuzz;

namespace {

constexpr const char fallback_error[] = "com.trel.Fuzz.Error";
constexpr const char unsendable_error[] = "com.trel.Fuzz.Error.Unsendable";
constexpr const char in_arg[] = "fuzz-addon";

// What the service end answers the next call with, and what it saw of it.
// Filled by the fuzzing thread, read and completed by GIO's worker thread.
struct Plan
{
  std::mutex lock;
  bool error = false;
  std::string error_name;
  std::string error_text;
  VariantPtr body;
  // Set by the service end.
  int calls = 0;
  bool body_sent = false;
  std::string member;
  std::string signature;
  std::string argument;
  bool on_interface = false;
};

struct Client
{
  PeerPair pair;
  ObjectPtr<AddonManager> proxy;
  guint filter_id = 0;
};

Client *client = nullptr;
Plan plan;

// ---------------------------------------------------------------------------
// The service end: a filter that answers every method call itself, in GIO's
// worker thread, and lets nothing through to GIO's own dispatch.

void
send_or_die (GDBusConnection *connection, GDBusMessage *message)
{
  ErrorPtr error;
  if (!g_dbus_connection_send_message (connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       out_ptr (error)))
    fail ("the service end could not send: %s", error->message);
}

void
answer_from_plan (GDBusConnection *connection, GDBusMessage *call)
{
  std::lock_guard guard (plan.lock);
  plan.calls++;
  plan.member = g_dbus_message_get_member (call);
  const gchar *signature = g_dbus_message_get_signature (call);
  plan.signature = signature != nullptr ? signature : "";
  plan.on_interface = g_strcmp0 (g_dbus_message_get_interface (call), interface_name) == 0
                      && g_strcmp0 (g_dbus_message_get_path (call), object_path) == 0;
  GVariant *body = g_dbus_message_get_body (call);
  if (body != nullptr && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
    {
      const gchar *arg = nullptr;
      g_variant_get (body, "(&s)", &arg);
      plan.argument = arg;
    }

  if (!plan.error)
    {
      ObjectPtr<GDBusMessage> reply (g_dbus_message_new_method_reply (call));
      g_dbus_message_set_body (reply.get (), plan.body.get ());
      ErrorPtr error;
      plan.body_sent = g_dbus_connection_send_message (
          connection, reply.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, out_ptr (error));
      if (plan.body_sent)
        return;
    }
  const bool fallback = !plan.error;
  ObjectPtr<GDBusMessage> reply (g_dbus_message_new_method_error_literal (
      call, fallback ? unsendable_error : plan.error_name.c_str (),
      fallback ? "the body cannot be serialised" : plan.error_text.c_str ()));
  send_or_die (connection, reply.get ());
}

GDBusMessage *
service_filter (GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  // The proxy loads the properties when it is made: there are none.
  if (g_strcmp0 (g_dbus_message_get_interface (message), "org.freedesktop.DBus.Properties") == 0)
    {
      ObjectPtr<GDBusMessage> reply (g_dbus_message_new_method_reply (message));
      g_dbus_message_set_body (reply.get (), g_variant_new_parsed ("(@a{sv} {},)"));
      send_or_die (connection, reply.get ());
    }
  else
    answer_from_plan (connection, message);
  g_object_unref (message);
  return nullptr;
}

void
drop_client ()
{
  if (client == nullptr)
    return;
  client->proxy.reset ();
  g_dbus_connection_remove_filter (client->pair.server.get (), client->filter_id);
  if (!client->pair.closed ())
    {
      g_dbus_connection_close_sync (client->pair.client.get (), nullptr, nullptr);
      g_dbus_connection_close_sync (client->pair.server.get (), nullptr, nullptr);
    }
  delete client;
  client = nullptr;
  iterate_pending ();
}

void
make_client ()
{
  client = new Client;
  client->pair = make_peer_pair ();
  client->filter_id =
      g_dbus_connection_add_filter (client->pair.server.get (), service_filter, nullptr, nullptr);
  ErrorPtr error;
  client->proxy.reset (addon_manager_proxy_new_sync (client->pair.client.get (), G_DBUS_PROXY_FLAGS_NONE,
                                                     nullptr, object_path, nullptr, out_ptr (error)));
  if (!client->proxy)
    fail ("proxy: %s", error->message);
}

// ---------------------------------------------------------------------------
// The calls, with the out-values set to markers beforehand

// Markers that no reply can produce: the out-locations must still hold
// them after a failed call.
constexpr gint value_marker = 0x5eed;
gchar string_marker[] = "marker";
gchar *strv_marker[] = { string_marker, nullptr };

struct Out
{
  gint value = value_marker;
  gchar *stdout_ = string_marker;
  gchar **manifest = strv_marker;
  gchar **package = strv_marker;
  gchar **signing = strv_marker;
  gchar *architecture = string_marker;

  bool untouched () const
  {
    return value == value_marker && stdout_ == string_marker && manifest == strv_marker
           && package == strv_marker && signing == strv_marker && architecture == string_marker;
  }

  void release ()
  {
    if (stdout_ != string_marker)
      g_free (stdout_);
    if (architecture != string_marker)
      g_free (architecture);
    for (gchar **strv : { manifest, package, signing })
      if (strv != strv_marker)
        g_strfreev (strv);
  }
};

void
store_result (GObject *, GAsyncResult *res, gpointer data)
{
  static_cast<ObjectPtr<GAsyncResult> *> (data)->reset (G_ASYNC_RESULT (g_object_ref (res)));
}

gboolean
call (const MethodRow &m, bool async, Out &out, GError **error)
{
  AddonManager *proxy = client->proxy.get ();
  if (m.key == Method::formats)
    {
      if (!async)
        return addon_manager_call_formats_sync (proxy, &out.value, &out.manifest, &out.package, &out.signing,
                                                &out.architecture, nullptr, error);
      ObjectPtr<GAsyncResult> result;
      addon_manager_call_formats (proxy, nullptr, store_result, &result);
      if (!iterate_until ([&] { return result != nullptr; }))
        fail ("formats: the callback did not run within 5 s");
      return addon_manager_call_formats_finish (proxy, &out.value, &out.manifest, &out.package, &out.signing,
                                                &out.architecture, result.get (), error);
    }
  const StringMethodInfo &fns = support::string_row (m.key);
  if (!async)
    return fns.sync (proxy, in_arg, &out.value, &out.stdout_, nullptr, error);
  ObjectPtr<GAsyncResult> result;
  fns.start (proxy, in_arg, nullptr, store_result, &result);
  if (!iterate_until ([&] { return result != nullptr; }))
    fail ("%s: the callback did not run within 5 s", m.name);
  return fns.finish (proxy, &out.value, &out.stdout_, result.get (), error);
}

// ---------------------------------------------------------------------------
// Checking the outcome

bool
same_strv (gchar **got, GVariant *expected)
{
  Owned<const gchar *, g_free> want (g_variant_get_strv (expected, nullptr));
  if (got == nullptr || got == strv_marker)
    return false;
  std::size_t i = 0;
  for (; want.get ()[i] != nullptr; i++)
    if (got[i] == nullptr || strcmp (got[i], want.get ()[i]) != 0)
      return false;
  return got[i] == nullptr;
}

void
check_success (const MethodRow &m, const Out &out, GVariant *body)
{
  gint value = 0;
  g_variant_get_child (body, 0, "i", &value);
  if (out.value != value)
    fail ("%s: value %d, the reply had %d", m.name, out.value, value);
  if (m.key == Method::formats)
    {
      const gchar *architecture = nullptr;
      g_variant_get_child (body, 4, "&s", &architecture);
      VariantPtr manifest (g_variant_get_child_value (body, 1));
      VariantPtr package (g_variant_get_child_value (body, 2));
      VariantPtr signing (g_variant_get_child_value (body, 3));
      if (!same_strv (out.manifest, manifest.get ()) || !same_strv (out.package, package.get ())
          || !same_strv (out.signing, signing.get ()))
        fail ("formats: the version lists differ from the reply's");
      if (out.architecture == string_marker || g_strcmp0 (out.architecture, architecture) != 0)
        fail ("formats: the architecture differs from the reply's");
      if (out.stdout_ != string_marker)
        fail ("formats: wrote a stdout");
    }
  else
    {
      const gchar *text = nullptr;
      g_variant_get_child (body, 1, "&s", &text);
      if (out.stdout_ == string_marker || g_strcmp0 (out.stdout_, text) != 0)
        fail ("%s: stdout differs from the reply's", m.name);
      if (out.manifest != strv_marker || out.architecture != string_marker)
        fail ("%s: wrote out-values of formats", m.name);
    }
}

void
check_call (const MethodRow &m, bool async)
{
  Out out;
  ErrorPtr error;
  const gboolean ok = call (m, async, out, out_ptr (error));

  std::lock_guard guard (plan.lock);
  FUZZ_TRACE ("%s %s on %s: %s%s\n", m.name, async ? "async" : "sync",
              plan.error ? plan.error_name.c_str () : g_variant_get_type_string (plan.body.get ()),
              ok ? "TRUE" : "FALSE ", error ? error->message : "");
  if (plan.calls != 1)
    fail ("%s: the service end got %d calls", m.name, plan.calls);
  if (!plan.on_interface || plan.member != m.name || plan.signature != in_signature (m)
      || (m.in_arg != nullptr && plan.argument != in_arg))
    fail ("%s: the service end got %s(%s) \"%s\"%s", m.name, plan.member.c_str (), plan.signature.c_str (),
          plan.argument.c_str (), plan.on_interface ? "" : " on another interface or path");

  const std::string expected_type = std::string ("(") + reply_signature (m) + ")";
  const bool should_succeed =
      !plan.error && plan.body_sent && g_variant_get_type_string (plan.body.get ()) == expected_type;
  if (ok != TRUE && ok != FALSE)
    fail ("%s: returned %d, not TRUE or FALSE", m.name, ok);
  if (ok && !should_succeed)
    fail ("%s %s: succeeded on a %s reply", m.name, async ? "async" : "sync",
          plan.error ? "error" : g_variant_get_type_string (plan.body.get ()));
  if (!ok && should_succeed)
    fail ("%s %s: failed on a good reply: %s", m.name, async ? "async" : "sync",
          error ? error->message : "(no error)");
  if (ok)
    {
      if (error)
        fail ("%s: succeeded and set an error", m.name);
      check_success (m, out, plan.body.get ());
    }
  else
    {
      if (!error)
        fail ("%s: failed with no error", m.name);
      if (!out.untouched ())
        fail ("%s: a failed call wrote out-values", m.name);
      if (plan.error)
        {
          CharsPtr remote (g_dbus_error_get_remote_error (error.get ()));
          if (g_strcmp0 (remote.get (), plan.error_name.c_str ()) != 0)
            fail ("%s: the error %s reached the caller as %s", m.name, plan.error_name.c_str (),
                  remote.get ());
        }
    }
  out.release ();
}

// ---------------------------------------------------------------------------
// Reading the input

constexpr const char *const reply_types[] = { "(is)", "(iasasass)", "(s)", "()", "(ii)" };

void
emit_signal (Input &in)
{
  GDBusConnection *server = client->pair.server.get ();
  if (in.byte () % 2 == 0)
    {
      const std::string changed = in.text ();
      const std::string invalidated = in.text ();
      VariantPtr changed_value (body_from_bytes ("(a{sv})", changed));
      VariantPtr invalidated_value (body_from_bytes ("(as)", invalidated));
      VariantPtr a (g_variant_get_child_value (changed_value.get (), 0));
      VariantPtr b (g_variant_get_child_value (invalidated_value.get (), 0));
      g_dbus_connection_emit_signal (
          server, nullptr, object_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
          g_variant_new ("(s@a{sv}@as)", interface_name, a.get (), b.get ()), nullptr);
      return;
    }
  const std::string member = in.text ();
  const std::string type = tuple_type (in.text ());
  const std::string bytes = in.text ();
  if (!g_dbus_is_member_name (member.c_str ()) || type.empty ())
    return;
  VariantPtr body (body_from_bytes (type, bytes));
  // Bodies that cannot go on the wire fail here, and are no input.
  g_dbus_connection_emit_signal (server, nullptr, object_path, interface_name, member.c_str (), body.get (),
                                 nullptr);
}

void
read_plan (Input &in, bool error)
{
  std::lock_guard guard (plan.lock);
  plan.error = error;
  plan.calls = 0;
  plan.body_sent = false;
  plan.member.clear ();
  plan.signature.clear ();
  plan.argument.clear ();
  plan.body.reset ();
  if (error)
    {
      plan.error_name = in.text ();
      if (!g_dbus_is_interface_name (plan.error_name.c_str ()))
        plan.error_name = fallback_error;
      std::string_view text = in.rest ();
      CharsPtr valid (g_utf8_make_valid (text.data (), gssize (text.size ())));
      plan.error_text = valid.get ();
      return;
    }
  const std::uint8_t type_byte = in.byte ();
  std::string type =
      type_byte < 250 ? reply_types[type_byte % G_N_ELEMENTS (reply_types)] : tuple_type (in.text ());
  if (type.empty ())
    type = "()";
  plan.body = body_from_bytes (type, in.rest ());
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  initialize ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  if (client != nullptr && client->pair.closed ())
    drop_client ();
  if (client == nullptr)
    make_client ();

  Input in (data, size);
  const std::uint8_t control = in.byte ();
  const MethodRow &m = methods[control & 7];
  if (control & 32)
    emit_signal (in);
  read_plan (in, control & 16);
  check_call (m, control & 8);
  // Signal deliveries and finalisations that are due.
  iterate_pending ();
  return 0;
}
