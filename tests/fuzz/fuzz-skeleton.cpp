// Fuzzes the service side: hostile messages into a peer-to-peer connection
// on which an AddonManagerSkeleton is exported.
//
// Input, byte 0 (the control byte):
//   bits 0-2  how the answering handler behaves (see Behaviour), mod 5
//   bit 3     structured mode (else blob mode)
//   bit 4     blob mode: retarget a method call at the skeleton's path and
//             interface, keeping its member and body
//   bit 5     set NO_REPLY_EXPECTED on the message
// Blob mode: the rest is a serialised D-Bus message, parsed with
//   g_dbus_message_new_from_blob; blobs that GIO refuses are skipped.
// Structured mode: a method call built from
//   byte      the member: one of the eight methods, or a name that follows
//             (length byte, bytes) when the byte is 200 or more
//   byte      the target: the skeleton's interface, Properties, Peer,
//             Introspectable, or another path
//   byte      the body type: one of a few, or one that follows (length
//             byte, bytes) when the byte is 240 or more
//   rest      the body, as untrusted serialised data of that type
//
// Each message is sent on the client end, and the input ends only when the
// service has dealt with it: its reply has come, or, for a message that
// gets none, a barrier call sent after it has been answered, and every
// deferred answer has gone out. The handlers check what the dispatcher
// hands them; the replies are checked against what the handler did.
#include "fuzz-common.hpp"

#include <cstring>

using namespace addon_manager;
using namespace addon_manager::fuzz;

namespace {

constexpr const char barrier_path[] = "/com/trel/Fuzz/Barrier";
constexpr const char barrier_xml[] = "<node><interface name='com.trel.Fuzz.Barrier'>"
                                     "<method name='Sync'/></interface></node>";
constexpr const char handler_error[] = "com.trel.AddonManager.Error.Failed";

enum class Behaviour
{
  answer,     // completes at once
  dbus_error, // returns a D-Bus error of its own
  decline,    // returns FALSE: the dispatcher's UnknownMethod answers
  defer,      // completes from an idle callback
  gerror,     // returns a GError from GIO's own domain
  count,
};

struct Service
{
  PeerPair pair;
  ObjectPtr<AddonManager> skeleton;
  Owned<GDBusNodeInfo, g_dbus_node_info_unref> barrier_info;
  guint barrier_id = 0;
};

// The state of the one input being run.
struct Case
{
  Behaviour behaviour = Behaviour::answer;
  int emissions = 0; // calls that reached the handlers
  int deferred = 0;  // deferred answers not yet sent
};

Service *service = nullptr;
Case current;

// ---------------------------------------------------------------------------
// The skeleton's handlers

constexpr const gchar *const manifest_versions[] = { "1", "2", nullptr };
constexpr const gchar *const no_versions[] = { nullptr };
constexpr const gchar *const signing_versions[] = { "x", nullptr };
constexpr const char architecture[] = "fuzz";

void
complete (AddonManager *skeleton, const MethodRow &m, GDBusMethodInvocation *invocation, const gchar *arg)
{
  if (m.key == Method::formats)
    addon_manager_complete_formats (skeleton, invocation, 7, manifest_versions, no_versions, signing_versions,
                                    architecture);
  else
    support::string_row (m.key).complete (skeleton, invocation, gint (strlen (arg)), arg);
}

// Checks that the dispatcher handed over what the message carried. Connected
// first; declines, so that the answering handler runs next.
gboolean
observe (AddonManager *skeleton, GDBusMethodInvocation *invocation, const gchar *arg, const MethodRow &m)
{
  current.emissions++;
  if (skeleton != ADDON_MANAGER (service->skeleton.get ()))
    fail ("%s: the handler got another object", m.signal_name);
  if (g_strcmp0 (g_dbus_method_invocation_get_method_name (invocation), m.name) != 0)
    fail ("%s: emitted for a call of %s", m.signal_name,
          g_dbus_method_invocation_get_method_name (invocation));
  if (g_strcmp0 (g_dbus_method_invocation_get_interface_name (invocation), interface_name) != 0
      || g_strcmp0 (g_dbus_method_invocation_get_object_path (invocation), object_path) != 0)
    fail ("%s: emitted for a call on %s at %s", m.signal_name,
          g_dbus_method_invocation_get_interface_name (invocation),
          g_dbus_method_invocation_get_object_path (invocation));
  GVariant *parameters = g_dbus_method_invocation_get_parameters (invocation);
  if (m.in_arg == nullptr)
    {
      if (arg != nullptr || g_variant_n_children (parameters) != 0)
        fail ("%s: the handler got an argument", m.signal_name);
    }
  else
    {
      const gchar *sent = nullptr;
      g_variant_get (parameters, "(&s)", &sent);
      if (arg == nullptr || strcmp (arg, sent) != 0 || !g_utf8_validate (arg, -1, nullptr))
        fail ("%s: the handler got another argument than the call carried", m.signal_name);
    }
  return FALSE;
}

gboolean
answer_later (gpointer data)
{
  auto *invocation = static_cast<GDBusMethodInvocation *> (data);
  const MethodRow *m = find_method (g_dbus_method_invocation_get_method_name (invocation));
  const gchar *arg = nullptr;
  if (m->in_arg != nullptr)
    g_variant_get (g_dbus_method_invocation_get_parameters (invocation), "(&s)", &arg);
  complete (ADDON_MANAGER (service->skeleton.get ()), *m, invocation, arg);
  current.deferred--;
  return G_SOURCE_REMOVE;
}

gboolean
answer (AddonManager *skeleton, GDBusMethodInvocation *invocation, const gchar *arg, const MethodRow &m)
{
  switch (current.behaviour)
    {
    case Behaviour::answer:
      complete (skeleton, m, invocation, arg);
      return TRUE;
    case Behaviour::dbus_error:
      g_dbus_method_invocation_return_dbus_error (invocation, handler_error, arg != nullptr ? arg : m.name);
      return TRUE;
    case Behaviour::decline:
      return FALSE;
    case Behaviour::defer:
      current.deferred++;
      g_idle_add (answer_later, invocation);
      return TRUE;
    case Behaviour::gerror:
    case Behaviour::count:
      break;
    }
  g_dbus_method_invocation_return_error_literal (invocation, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                                 m.name);
  return TRUE;
}

// The signals' two shapes: with the one string in-argument, and without.
gboolean
observe_string (AddonManager *s, GDBusMethodInvocation *i, const gchar *arg, gpointer m)
{
  return observe (s, i, arg, *static_cast<const MethodRow *> (m));
}

gboolean
observe_formats (AddonManager *s, GDBusMethodInvocation *i, gpointer m)
{
  return observe (s, i, nullptr, *static_cast<const MethodRow *> (m));
}

gboolean
answer_string (AddonManager *s, GDBusMethodInvocation *i, const gchar *arg, gpointer m)
{
  return answer (s, i, arg, *static_cast<const MethodRow *> (m));
}

gboolean
answer_formats (AddonManager *s, GDBusMethodInvocation *i, gpointer m)
{
  return answer (s, i, nullptr, *static_cast<const MethodRow *> (m));
}

void
barrier_call (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
              GDBusMethodInvocation *invocation, gpointer)
{
  g_dbus_method_invocation_return_value (invocation, nullptr);
}

constexpr GDBusInterfaceVTable barrier_vtable = { barrier_call, nullptr, nullptr, { nullptr } };

// ---------------------------------------------------------------------------
// The connection and the service on it

void
drop_service ()
{
  if (service == nullptr)
    return;
  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (service->skeleton.get ()));
  if (service->barrier_id != 0)
    g_dbus_connection_unregister_object (service->pair.server.get (), service->barrier_id);
  if (!service->pair.closed ())
    {
      g_dbus_connection_close_sync (service->pair.client.get (), nullptr, nullptr);
      g_dbus_connection_close_sync (service->pair.server.get (), nullptr, nullptr);
    }
  delete service;
  service = nullptr;
  iterate_pending ();
}

void
make_service ()
{
  service = new Service;
  service->pair = make_peer_pair ();
  service->skeleton.reset (addon_manager_skeleton_new ());
  for (const MethodRow &m : methods)
    {
      gpointer data = const_cast<MethodRow *> (&m);
      g_signal_connect (service->skeleton.get (), m.signal_name,
                        m.in_arg != nullptr ? G_CALLBACK (observe_string) : G_CALLBACK (observe_formats),
                        data);
      g_signal_connect (service->skeleton.get (), m.signal_name,
                        m.in_arg != nullptr ? G_CALLBACK (answer_string) : G_CALLBACK (answer_formats), data);
    }
  ErrorPtr error;
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (service->skeleton.get ()),
                                         service->pair.server.get (), object_path, out_ptr (error)))
    fail ("export: %s", error->message);
  service->barrier_info.reset (g_dbus_node_info_new_for_xml (barrier_xml, out_ptr (error)));
  service->barrier_id = g_dbus_connection_register_object (
      service->pair.server.get (), barrier_path, service->barrier_info->interfaces[0], &barrier_vtable,
      nullptr, nullptr, out_ptr (error));
  if (service->barrier_id == 0)
    fail ("register the barrier: %s", error->message);
}

// ---------------------------------------------------------------------------
// Sending and waiting

// Sends @message and waits for its reply: nullptr when the connection
// closed before one came.
ObjectPtr<GDBusMessage>
send_with_reply (GDBusMessage *message)
{
  struct Waiting
  {
    bool done = false;
    ObjectPtr<GDBusMessage> reply;
    ErrorPtr error;
  } waiting;
  g_dbus_connection_send_message_with_reply (
      service->pair.client.get (), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
      [] (GObject *source, GAsyncResult *res, gpointer data) {
        auto *w = static_cast<Waiting *> (data);
        w->reply.reset (g_dbus_connection_send_message_with_reply_finish (G_DBUS_CONNECTION (source), res,
                                                                          out_ptr (w->error)));
        w->done = true;
      },
      &waiting);
  if (!iterate_until ([&] { return waiting.done; }))
    fail ("no reply within 5 s to a %s call", g_dbus_message_get_member (message));
  if (!waiting.reply && !service->pair.closed ())
    fail ("a %s call failed with the connection open: %s", g_dbus_message_get_member (message),
          waiting.error->message);
  return std::move (waiting.reply);
}

// Waits until everything sent before has been dealt with: a call to the
// barrier object, whose answer is dispatched after those of every earlier
// message, then the deferred answers.
void
settle ()
{
  if (!service->pair.closed ())
    {
      ObjectPtr<GDBusMessage> barrier (
          g_dbus_message_new_method_call (nullptr, barrier_path, "com.trel.Fuzz.Barrier", "Sync"));
      send_with_reply (barrier.get ());
    }
  if (!iterate_until ([] { return current.deferred == 0; }))
    fail ("%d deferred answers did not go out within 5 s", current.deferred);
  iterate_pending ();
}

// ---------------------------------------------------------------------------
// What the reply must be

const char *
signature (GDBusMessage *message)
{
  const char *s = g_dbus_message_get_signature (message);
  return s != nullptr ? s : "";
}

const char *
error_name (GDBusMessage *reply)
{
  return g_dbus_message_get_message_type (reply) == G_DBUS_MESSAGE_TYPE_ERROR
             ? g_dbus_message_get_error_name (reply)
             : nullptr;
}

// For a call that the skeleton's dispatcher got, the reply follows from
// what the handler did.
void
check_dispatched_reply (const MethodRow &m, GDBusMessage *call, GDBusMessage *reply)
{
  const char *member = m.name;
  switch (current.behaviour)
    {
    case Behaviour::answer:
    case Behaviour::defer:
      {
        if (g_dbus_message_get_message_type (reply) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN
            || g_strcmp0 (signature (reply), reply_signature (m)) != 0)
          fail ("%s: the completion did not send a (%s) reply: %s", member, reply_signature (m),
                error_name (reply));
        GVariant *body = g_dbus_message_get_body (reply);
        gint value = 0;
        g_variant_get_child (body, 0, "i", &value);
        if (m.key == Method::formats)
          {
            VariantPtr arch (g_variant_get_child_value (body, 4));
            if (value != 7 || g_strcmp0 (g_variant_get_string (arch.get (), nullptr), architecture) != 0)
              fail ("%s: the reply does not carry what the handler completed with", member);
          }
        else
          {
            const gchar *sent = nullptr;
            const gchar *out = nullptr;
            g_variant_get (g_dbus_message_get_body (call), "(&s)", &sent);
            g_variant_get_child (body, 1, "&s", &out);
            if (value != gint (strlen (sent)) || strcmp (out, sent) != 0)
              fail ("%s: the reply does not carry what the handler completed with", member);
          }
        return;
      }
    case Behaviour::dbus_error:
      if (g_strcmp0 (error_name (reply), handler_error) != 0)
        fail ("%s: the handler's error became %s", member, error_name (reply));
      return;
    case Behaviour::decline:
      {
        if (g_strcmp0 (error_name (reply), "org.freedesktop.DBus.Error.UnknownMethod") != 0)
          fail ("%s: a call that no handler took got %s", member, error_name (reply));
        const gchar *text = nullptr;
        g_variant_get (g_dbus_message_get_body (reply), "(&s)", &text);
        CharsPtr expected (
            g_strdup_printf ("Method %s is not implemented on interface %s", member, interface_name));
        if (strcmp (text, expected.get ()) != 0)
          fail ("%s: UnknownMethod says \"%s\"", member, text);
        return;
      }
    case Behaviour::gerror:
    case Behaviour::count:
      if (error_name (reply) == nullptr)
        fail ("%s: the handler's GError sent no error", member);
      return;
    }
}

// Sends @message and checks how the service dealt with it.
void
run (GDBusMessage *message)
{
  const bool is_call = g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL;
  const bool wants_reply =
      is_call && !(g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);

  // Whether the skeleton's dispatcher must get it: a call on the exported
  // interface and path, of one of its methods, with the right arguments.
  const MethodRow *m = is_call ? find_method (g_dbus_message_get_member (message)) : nullptr;
  const bool dispatched = m != nullptr && g_strcmp0 (g_dbus_message_get_path (message), object_path) == 0
                          && g_strcmp0 (g_dbus_message_get_interface (message), interface_name) == 0
                          && g_strcmp0 (signature (message), in_signature (*m)) == 0;

  if (wants_reply)
    {
      ObjectPtr<GDBusMessage> reply = send_with_reply (message);
      if (!reply)
        return;
      settle ();
      FUZZ_TRACE ("reply %s\n",
                  error_name (reply.get ()) ? error_name (reply.get ()) : signature (reply.get ()));
      if (dispatched)
        check_dispatched_reply (*m, message, reply.get ());
      else if (error_name (reply.get ()) == nullptr
               && g_strcmp0 (g_dbus_message_get_interface (message), interface_name) == 0)
        fail ("a call of %s that the dispatcher must not get was answered with success",
              g_dbus_message_get_member (message));
    }
  else
    {
      ErrorPtr error;
      if (!g_dbus_connection_send_message (service->pair.client.get (), message,
                                           G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, out_ptr (error)))
        fail ("a message that serialises was not sent: %s", error->message);
      settle ();
    }

  FUZZ_TRACE ("%s %s.%s(%s) at %s: %s, behaviour %d, %d emissions\n", is_call ? "call" : "message",
              g_dbus_message_get_interface (message), g_dbus_message_get_member (message),
              signature (message), g_dbus_message_get_path (message),
              dispatched ? "dispatched" : "not dispatched", int (current.behaviour), current.emissions);
  const int expected = dispatched ? 1 : 0;
  if (current.emissions != expected)
    fail ("a %s message of %s reached the handlers %d times, not %d", is_call ? "call" : "non-call",
          g_dbus_message_get_member (message), current.emissions, expected);
}

// ---------------------------------------------------------------------------
// Making the message

constexpr const char *const body_types[] = {
  "(s)", "()", "(ss)", "(i)", "(is)", "(v)", "(as)", "(ay)", "(sa{sv})", "(ssv)", "(o)", "(h)",
};

GDBusMessage *
structured_message (Input &in)
{
  std::string member;
  const std::uint8_t member_byte = in.byte ();
  if (member_byte < 200)
    member = methods[member_byte % methods.size ()].name;
  else
    member = in.text ();

  const char *path = object_path;
  const char *interface = interface_name;
  const std::uint8_t target = in.byte ();
  if (target >= 240 && target < 246)
    {
      interface = "org.freedesktop.DBus.Properties";
      static constexpr const char *property_methods[] = { "Get", "Set", "GetAll" };
      member = property_methods[target % 3];
    }
  else if (target >= 246 && target < 249)
    interface = "org.freedesktop.DBus.Introspectable";
  else if (target >= 249 && target < 252)
    interface = "org.freedesktop.DBus.Peer";
  else if (target >= 252)
    path = target % 2 ? "/com/trel" : "/com/trel/AddonManager/more";

  if (!g_dbus_is_member_name (member.c_str ()))
    return nullptr;

  const std::uint8_t type_byte = in.byte ();
  std::string type =
      type_byte < 240 ? body_types[type_byte % G_N_ELEMENTS (body_types)] : tuple_type (in.text ());
  if (type.empty ())
    return nullptr;
  VariantPtr body = body_from_bytes (type, in.rest ());

  GDBusMessage *message = g_dbus_message_new_method_call (nullptr, path, interface, member.c_str ());
  g_dbus_message_set_body (message, body.get ());
  return message;
}

GDBusMessage *
blob_message (Input &in, bool retarget)
{
  std::string_view blob = in.rest ();
  GDBusMessage *message =
      g_dbus_message_new_from_blob (reinterpret_cast<guchar *> (const_cast<char *> (blob.data ())),
                                    blob.size (), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  if (message == nullptr)
    return nullptr;
  // A message that claims descriptors it does not carry cannot be sent.
  if (g_dbus_message_get_num_unix_fds (message) != 0)
    {
      g_object_unref (message);
      return nullptr;
    }
  if (retarget && g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    {
      g_dbus_message_set_path (message, object_path);
      g_dbus_message_set_interface (message, interface_name);
    }
  // A call or signal whose path or member header is missing or of the wrong
  // type passes GDBusMessage's parser, and then crashes GIO's own dispatch
  // (a NULL name reaches its lookups) before any code of the library runs.
  // A message bus refuses such messages; they are no input for the skeleton.
  // An int: a blob may carry a message type that the enum does not name.
  const int type = g_dbus_message_get_message_type (message);
  if ((type == G_DBUS_MESSAGE_TYPE_METHOD_CALL || type == G_DBUS_MESSAGE_TYPE_SIGNAL)
      && (g_dbus_message_get_path (message) == nullptr || g_dbus_message_get_member (message) == nullptr
          || (type == G_DBUS_MESSAGE_TYPE_SIGNAL && g_dbus_message_get_interface (message) == nullptr)))
    {
      g_object_unref (message);
      return nullptr;
    }
  return message;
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
  if (service != nullptr && service->pair.closed ())
    drop_service ();
  if (service == nullptr)
    make_service ();

  Input in (data, size);
  const std::uint8_t control = in.byte ();
  current = Case{};
  current.behaviour = Behaviour ((control & 7) % int (Behaviour::count));

  ObjectPtr<GDBusMessage> message (control & 8 ? structured_message (in) : blob_message (in, control & 16));
  if (!message)
    return 0;
  if (control & 32)
    g_dbus_message_set_flags (message.get (), GDBusMessageFlags (g_dbus_message_get_flags (message.get ())
                                                                 | G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED));
  // What GIO cannot put on the wire (maybe types, too deep a nesting, a
  // signature over 255 bytes) is no input for the service; nor is a
  // message with no header fields at all (16 bytes), which GIO's parser
  // lets through for some types but its sender asserts against.
  gsize blob_size = 0;
  CharsPtr blob (reinterpret_cast<gchar *> (
      g_dbus_message_to_blob (message.get (), &blob_size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr)));
  if (!blob || blob_size <= 16)
    return 0;
  run (message.get ());
  return 0;
}
