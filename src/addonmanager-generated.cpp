// libaddonmanager: the com.trel.AddonManager interface, its proxy and its
// skeleton.
//
// This file's name is part of the library's behaviour: the assertion
// messages of addon_manager_assert() name it ("addonmanager-generated.cpp"),
// and a process stopped by one tells its developer where to look. Renaming
// the file changes those messages.
//
// Everything per method comes from the method table in
// addonmanager-methods.hpp: the static D-Bus description, the handler
// signals, the completions and the client calls. The dispatcher and the
// proxy's hooks know no method by name; they read the description.
//
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "addonmanager.h"
#include "addonmanager-methods.hpp"
#include "addonmanager-records.hpp"
#include "addonmanager/owners.hpp"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

using namespace addon_manager;

// GLib's g_assert() names the function with G_STRFUNC, which in C++ is the
// whole signature. This one names the bare function and the source file, as
// the C form does, and carries no log domain.
#define addon_manager_assert(expr)                                                                           \
  do                                                                                                         \
    {                                                                                                        \
      if (G_UNLIKELY (!(expr)))                                                                              \
        g_assertion_message_expr (nullptr, __FILE_NAME__, __LINE__, __func__, #expr);                        \
    }                                                                                                        \
  while (0)

namespace {

// ===========================================================================
// The description records, laid out as addonmanager-records.hpp says.

// GIO's records hold non-const pointers, but with ref_count -1 GIO never
// writes through them: the records below are read-only data.
constexpr gchar *
text (const char *s)
{
  // The cast only changes the type. The literal stays in read-only storage, so a write through the
  // returned pointer would be undefined behaviour, even though the signature allows one.
  return const_cast<gchar *> (s);
}

// The address keeps pointing at the constexpr object, so the result can itself be part of a
// constant. That is what lets the nested records below link to one another without any start-up
// code.
template <typename T>
constexpr T *
mutable_ptr (const T *p)
{
  return const_cast<T *> (p);
}

// The NULL-terminated pointer array GIO expects, over an array of records.
template <typename Public, typename Record, std::size_t N>
constexpr std::array<Public *, N + 1>
pointers_to (const std::array<Record, N> &records)
{
  // Value-initialisation supplies the terminator. With N = 2 there are three slots, the loop fills
  // 0 and 1, and slot 2 stays null. With N = 0 the result is a single null, which GIO reads as an
  // empty list.
  std::array<Public *, N + 1> pointers{};
  // Only the address of the public part is stored. extended() later casts that address back to the
  // whole record, so the array passed in must have static storage and must outlive every user of
  // the pointers.
  for (std::size_t i = 0; i < N; i++)
    pointers[i] = mutable_ptr (&records[i].parent_struct);
  return pointers;
}

// N is given by the caller and is not checked against the span, so the span must hold at least N
// entries. Only the name and signature pointers are copied. The span itself may be a temporary,
// but the strings must be static.
template <std::size_t N>
constexpr std::array<ExtendedArgInfo, N>
arg_records (std::span<const Arg> args)
{
  std::array<ExtendedArgInfo, N> records{};
  // The inner braces are GIO's record: the reference count -1, the name, the signature and no
  // annotations. The trailing FALSE is use_gvariant, so fill_args() converts such an argument to a
  // plain GValue instead of passing the raw variant.
  for (std::size_t i = 0; i < N; i++)
    records[i] = { { -1, text (args[i].name), text (args[i].signature), nullptr }, FALSE };
  return records;
}

// The one string in-argument of method I, for the methods that have one.
template <std::size_t I>
struct InArgRecords
{
  // The temporary Arg array lives until the end of this initialiser, which is long enough because
  // arg_records() copies the pointers out of it. The signature is fixed to "s" here, so an
  // in-argument of another type would need a change here as well as in the signal's parameter type
  // and in request().
  static constexpr std::array<ExtendedArgInfo, 1> args =
      arg_records<1> (std::array<Arg, 1>{ { { methods[I].in_arg, "s" } } });
  // This points into args above, so both must be static members: the address of a local array
  // could not be kept in the constant description.
  static constexpr auto pointers = pointers_to<GDBusArgInfo> (args);
};

// Every record of method I: each method has records of its own.
template <std::size_t I>
struct MethodRecords
{
  static constexpr const MethodRow &m = methods[I];
  // The size of this span becomes a template argument on the next declaration, so reply_args() has
  // to be usable in a constant expression.
  static constexpr std::span<const Arg> outs = reply_args (m.reply);

  static constexpr auto out_args = arg_records<outs.size ()> (outs);
  // Unlike the in-arguments, this is never a null pointer: a reply without values would still get
  // an array holding just the terminator.
  static constexpr auto out_pointers = pointers_to<GDBusArgInfo> (out_args);

  static constexpr GDBusAnnotationInfo c_symbol = { -1, text ("org.freedesktop.DBus.GLib.CSymbol"),
                                                    text (m.c_symbol), nullptr };
  static constexpr GDBusAnnotationInfo async = { -1, text ("org.freedesktop.DBus.GLib.Async"), text (""),
                                                 nullptr };
  // The list is null-terminated like the argument lists. Its entries are addresses of static
  // members, so the two annotations have to be named objects and cannot be written inline here.
  static constexpr std::array<GDBusAnnotationInfo *, 3> annotations = { mutable_ptr (&c_symbol),
                                                                        mutable_ptr (&async), nullptr };

  // A function is used so that "if constexpr" can discard the first branch. InArgRecords<I> is
  // then never instantiated for a method whose in_arg is null, which would otherwise get a record
  // with a null name. The null result means no in-arguments, and count_args() turns it into 0.
  static constexpr GDBusArgInfo **in_pointers ()
  {
    if constexpr (methods[I].in_arg != nullptr)
      return mutable_ptr (InArgRecords<I>::pointers.data ());
    else
      return nullptr;
  }

  // The inner braces follow GDBusMethodInfo's order: reference count, name, in-arguments,
  // out-arguments, annotations. After them come the signal that the dispatcher emits for this
  // method and pass_fdlist. As that is FALSE, the signal carries two leading values and no
  // descriptor list.
  static constexpr ExtendedMethodInfo info = {
    { -1, text (m.name), in_pointers (), mutable_ptr (out_pointers.data ()),
      mutable_ptr (annotations.data ()) },
    m.signal_name,
    FALSE,
  };
};

// The parameter is unnamed because only its type matters: it lets the compiler deduce the indices
// I... .
template <std::size_t... I>
constexpr std::array<GDBusMethodInfo *, sizeof...(I) + 1>
method_pointers (std::index_sequence<I...>)
{
  // The pack expands to one address per index, in table order, so the description lists the
  // methods in the order of the table. The final nullptr fills the extra slot that the array type
  // reserves.
  return { { mutable_ptr (&MethodRecords<I>::info.parent_struct)..., nullptr } };
}

// Naming MethodRecords<I>::info for each index is what instantiates the records, so a new row in
// the table gets its description without any edit here.
constexpr auto method_infos = method_pointers (std::make_index_sequence<methods.size ()> ());

// The three null pointers after the methods are the signals, the properties and the annotations.
// Because of them every signal or property lookup in this description yields null, which decides
// the path taken in proxy_g_signal() and proxy_forget_property().
constexpr ExtendedInterfaceInfo interface_info = {
  { -1, text (interface_name), mutable_ptr (method_infos.data ()), nullptr, nullptr, nullptr },
  "addon-manager",
};

// The cast is valid only for a record from this description, where the public struct is the first
// member of the extended one. A null pointer stays null, so callers can test the result of a
// failed lookup after the cast.
template <typename Extended, typename Public>
const Extended *
extended (const Public *info)
{
  return reinterpret_cast<const Extended *> (info);
}

// A null array and an array holding only the terminator both count as 0, so callers need not tell
// the two forms apart.
std::size_t
count_args (GDBusArgInfo *const *args)
{
  std::size_t n = 0;
  while (args != nullptr && args[n] != nullptr)
    n++;
  return n;
}

// ===========================================================================
// Helpers shared by the dispatcher and the proxy.

// A signal's argument vector: n zero-filled GValues, each unset when the
// vector goes.
class SignalArgs
{
public:
  // The zero fill is a precondition of g_value_init() and of GIO's conversion, which both expect
  // an unset GValue. It also lets the destructor recognise entries that were never initialised.
  explicit SignalArgs (std::size_t n) : values_ (g_new0 (GValue, n)), n_ (n) {}
  // Copying is deleted because two objects holding the same pointer would each unset the values
  // and free the array.
  SignalArgs (const SignalArgs &) = delete;
  SignalArgs &operator= (const SignalArgs &) = delete;
  ~SignalArgs ()
  {
    // The values are unset before the array is freed, since each may own a string or a reference
    // that g_free() on the array would not release.
    for (std::size_t i = 0; i < n_; i++)
      if (G_IS_VALUE (&values_[i]))
        g_value_unset (&values_[i]);
    g_free (values_);
  }

  // g_signal_emitv() takes a bare array and learns the number of values from the signal's own
  // definition, so the array has to match the signal that is emitted with it.
  GValue *data () noexcept { return values_; }
  GValue &operator[] (std::size_t i) noexcept { return values_[i]; }

private:
  GValue *values_;
  std::size_t n_;
};

// Fills @values with the first @n children of @body, as @args describes
// them: the raw variant, or the value GIO converts it to.
void
fill_args (GValue *values, GVariant *body, GDBusArgInfo *const *args, std::size_t n)
{
  // The values must be zero-filled, and n must not exceed the number of children in the body or
  // the number of records. Nothing here checks either bound; both callers derive n from the two
  // counts first.
  GVariantIter iter;
  g_variant_iter_init (&iter, body);
  for (std::size_t i = 0; i < n; i++)
    {
      // The iterator returns a new reference for each child, which the owner drops at the end of
      // the pass. The GValue keeps a reference or a copy of its own, so it stays valid after that.
      VariantPtr child (g_variant_iter_next_value (&iter));
      if (extended<ExtendedArgInfo> (args[i])->use_gvariant)
        {
          g_value_init (&values[i], G_TYPE_VARIANT);
          g_value_set_variant (&values[i], child.get ());
        }
      else
        g_dbus_gvariant_to_gvalue (child.get (), &values[i]);
    }
}

// Registers a type once per process, whichever thread gets here first.
template <typename Register>
GType
register_once (gsize *type_id, Register &&register_type)
{
  // One thread gets TRUE and registers, while others arriving meanwhile wait until the id is
  // stored. The location must be static and start at 0, because 0 is what marks the type as not
  // yet registered.
  if (g_once_init_enter (type_id))
    g_once_init_leave (type_id, register_type ());
  return *type_id;
}

// Leaving the slots alone means that neither class here provides a default handler. An emission
// with no connected handler therefore leaves the result FALSE, and the dispatcher answers with an
// error.
void
no_interface_slots (gpointer, gpointer)
{
}

// Both types register this same record. The two null fields say that there is nothing to undo on
// finalisation and no data to pass to the initialiser.
constexpr GInterfaceInfo addon_manager_implementation = { no_interface_slots, nullptr, nullptr };

// ===========================================================================
// The AddonManager interface and its handler signals

void
addon_manager_default_init (gpointer g_iface, gpointer)
{
  // GObject runs this once for the interface, however many classes implement it, so each signal is
  // registered a single time. The signals belong to the interface type, which is why the emitters
  // look them up on ADDON_TYPE_MANAGER.
  const GType invocation_type = G_TYPE_DBUS_METHOD_INVOCATION;
  for (const MethodRow &m : methods)
    g_signal_new (m.signal_name, G_TYPE_FROM_INTERFACE (g_iface), G_SIGNAL_RUN_LAST, m.slot,
                  g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN,
                  m.in_arg != nullptr ? 2 : 1, invocation_type, G_TYPE_STRING);
}

} // namespace

GDBusInterfaceInfo *
addon_manager_interface_info (void)
{
  // The same static record is returned on every call, and callers do not own it. Taking or
  // dropping a reference has no effect on it, because its count is -1.
  return mutable_ptr (&interface_info.parent_struct);
}

guint
addon_manager_override_properties (GObjectClass *, guint property_id_begin)
{
  // The result is the last property id in use. As no property is added, that is the id before the
  // first: starting at 1 returns 0, and a caller that continues from the result plus one gets 1
  // again.
  return property_id_begin - 1;
}

GType
addon_manager_get_type (void)
{
  static gsize type_id = 0;
  return register_once (&type_id, [] {
    // An interface has no instances, so the instance size is 0 and there is no instance
    // initialiser. Only the size of the slot table and the function that creates the signals are
    // given.
    GType type = g_type_register_static_simple (G_TYPE_INTERFACE, g_intern_static_string ("AddonManager"),
                                                sizeof (AddonManagerIface), addon_manager_default_init, 0,
                                                nullptr, GTypeFlags (0));
    // Implementing types must be GObjects. The emitters depend on this, since they put the
    // instance into a GValue with g_value_set_object().
    g_type_interface_add_prerequisite (type, G_TYPE_OBJECT);
    return type;
  });
}

// ===========================================================================
// AddonManagerSkeleton

namespace {

// A property change waiting to be announced. This interface has no
// properties, so none is ever made; the skeleton only knows how to free
// them.
struct ChangedProperty
{
  // The record belongs to the static description and is not freed with the entry, whereas
  // previous_value is owned and has to be unset.
  const ExtendedPropertyInfo *info;
  GValue previous_value;
};

void
changed_property_free (gpointer data)
{
  auto *changed = static_cast<ChangedProperty *> (data);
  // Unsetting comes first, because the value is stored inside the block that is freed next. An
  // entry must come from GLib's allocator and hold an initialised value.
  g_value_unset (&changed->previous_value);
  g_free (changed);
}

} // namespace

struct _AddonManagerSkeletonPrivate
{
  GValue *properties;
  // The list owns its ChangedProperty entries and starts empty, because GObject zero-fills private
  // data.
  GList *changed_properties;
  GSource *changed_properties_idle_source;
  // A reference to the default main context of the thread that created the skeleton, held until
  // the skeleton is finalised.
  GMainContext *context;
  GMutex lock;
};

namespace {

// Set when the class is initialised and used by skeleton_finalize() to chain up. It is borrowed: a
// class keeps its parent class alive.
gpointer skeleton_parent_class = nullptr;
// This is first the value returned when the private data is added to the type. The class
// initialiser then turns it into the real distance from the instance pointer, and only after that
// can it locate priv.
gint skeleton_private_offset = 0;

// ---------------------------------------------------------------------------
// The handlers of skeleton_vtable

void
_addon_manager_skeleton_handle_method_call (GDBusConnection *, const gchar *, const gchar *,
                                            const gchar *interface_name, const gchar *method_name,
                                            GVariant *parameters, GDBusMethodInvocation *invocation,
                                            gpointer user_data)
{
  // GIO passes back the skeleton itself as user data. The method record comes from the invocation,
  // and as GIO took it from this skeleton's own description, the cast to the extended record
  // holds.
  AddonManagerSkeleton *skeleton = ADDON_MANAGER_SKELETON (user_data);
  const auto *info = extended<ExtendedMethodInfo> (g_dbus_method_invocation_get_method_info (invocation));
  addon_manager_assert (info != NULL);

  // A call with serial 0 (possible on a peer-to-peer connection; a message
  // bus refuses it) can have no reply: GIO fails to build one for it and
  // crashes on the way. Drop it unanswered, with the invocation's reference.
  if (G_UNLIKELY (g_dbus_message_get_serial (g_dbus_method_invocation_get_message (invocation)) == 0))
    {
      g_object_unref (invocation);
      return;
    }

  // GIO has checked the body against the record before calling here, so
  // the counts agree; pairing still stops at the end of the record's
  // arguments, so that no body can make it read past them.
  GDBusArgInfo *const *in_args = info->parent_struct.in_args;
  const std::size_t n_args = std::min<std::size_t> (g_variant_n_children (parameters), count_args (in_args));
  // Slot 0 is the emitting instance and slot 1 the invocation; slot 2 is the descriptor list if
  // the method wants one. A method with one string and no descriptors thus gets 2 + 1 = 3 values,
  // with the string at index 2.
  const std::size_t leading = info->pass_fdlist ? 3 : 2;

  SignalArgs args (leading + n_args);
  g_value_init (&args[0], ADDON_TYPE_MANAGER);
  g_value_set_object (&args[0], skeleton);
  g_value_init (&args[1], G_TYPE_DBUS_METHOD_INVOCATION);
  // The GValue takes its own reference. The invocation therefore stays valid for the rest of the
  // emission, even if a handler answers at once and so gives up the reference it was handed. The
  // same holds for the skeleton in slot 0.
  g_value_set_object (&args[1], invocation);
  if (info->pass_fdlist)
    {
      g_value_init (&args[2], G_TYPE_UNIX_FD_LIST);
      // A message without descriptors yields null here, which an object GValue accepts, so
      // handlers have to expect a null list.
      g_value_set_object (
          &args[2], g_dbus_message_get_unix_fd_list (g_dbus_method_invocation_get_message (invocation)));
    }
  fill_args (&args[leading], parameters, in_args, n_args);

  // g_signal_emitv() needs a return value already initialised to the signal's return type. A
  // boolean GValue starts as FALSE, so a call that nobody handles falls through to the error
  // below.
  Value handled (G_TYPE_BOOLEAN);
  g_signal_emitv (args.data (), g_signal_lookup (info->signal_name, ADDON_TYPE_MANAGER), 0, handled.get ());

  // A handler that returned TRUE owns the invocation now and answers it.
  if (!g_value_get_boolean (handled.get ()))
    g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                           "Method %s is not implemented on interface %s", method_name,
                                           interface_name);
}

GVariant *
_addon_manager_skeleton_handle_get_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                             const gchar *property_name, GError **error, gpointer user_data)
{
  AddonManagerSkeleton *skeleton = ADDON_MANAGER_SKELETON (user_data);
  // The description is searched first because it holds the GObject name for a D-Bus property name.
  // GIO calls this hook only for a property found in the description, so a null result would break
  // that contract, and the assertion stops the process.
  const auto *info = extended<ExtendedPropertyInfo> (
      g_dbus_interface_info_lookup_property (addon_manager_interface_info (), property_name));
  addon_manager_assert (info != NULL);

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (skeleton), info->hyphen_name);
  // The description and the GObject class are separate sources: a described property still has to
  // be installed on the class. If it is not, the caller gets a D-Bus error and no value.
  if (pspec == nullptr)
    {
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No property with name %s", property_name);
      return nullptr;
    }
  // The value takes the property's declared type, so g_object_get_property() can store into it
  // without a conversion.
  Value value (pspec->value_type);
  g_object_get_property (G_OBJECT (skeleton), info->hyphen_name, value.get ());
  // The described signature, not the GObject type, selects the variant type. This matters where
  // one GObject type could be sent as several D-Bus types.
  return g_dbus_gvalue_to_gvariant (value.get (), G_VARIANT_TYPE (info->parent_struct.signature));
}

gboolean
_addon_manager_skeleton_handle_set_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                             const gchar *property_name, GVariant *variant, GError **error,
                                             gpointer user_data)
{
  AddonManagerSkeleton *skeleton = ADDON_MANAGER_SKELETON (user_data);
  const auto *info = extended<ExtendedPropertyInfo> (
      g_dbus_interface_info_lookup_property (addon_manager_interface_info (), property_name));
  addon_manager_assert (info != NULL);

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (skeleton), info->hyphen_name);
  if (pspec == nullptr)
    {
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No property with name %s", property_name);
      return FALSE;
    }
  // The value is left without a type because the branches below set it: G_TYPE_VARIANT for a raw
  // variant, otherwise whatever type the conversion picks.
  Value value;
  if (info->use_gvariant)
    {
      g_value_init (value.get (), G_TYPE_VARIANT);
      g_value_set_variant (value.get (), variant);
    }
  else
    g_dbus_gvariant_to_gvalue (variant, value.get ());
  g_object_set_property (G_OBJECT (skeleton), info->hyphen_name, value.get ());
  return TRUE;
}

// The initialisers are positional: method call, property read, property write, then the reserved
// space. The entries must stay in that order.
constexpr GDBusInterfaceVTable skeleton_vtable = {
  _addon_manager_skeleton_handle_method_call,
  _addon_manager_skeleton_handle_get_property,
  _addon_manager_skeleton_handle_set_property,
  {},
};

// ---------------------------------------------------------------------------
// Class hooks

GDBusInterfaceInfo *
skeleton_get_info (GDBusInterfaceSkeleton *)
{
  return addon_manager_interface_info ();
}

GDBusInterfaceVTable *
skeleton_get_vtable (GDBusInterfaceSkeleton *)
{
  return mutable_ptr (&skeleton_vtable);
}

GVariant *
skeleton_get_properties (GDBusInterfaceSkeleton *interface_skeleton)
{
  (void) ADDON_MANAGER_SKELETON (interface_skeleton);
  // The builder is given the type up front, so even with no entries it can end as a valid empty
  // dictionary. GIO uses the result as the set of all properties.
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  return g_variant_builder_end (&builder);
}

// There is nothing to send, as no property change is ever queued. The empty function still fills
// the slot that GIO expects a skeleton class to provide.
void
skeleton_flush (GDBusInterfaceSkeleton *)
{
}

void
skeleton_finalize (GObject *object)
{
  AddonManagerSkeletonPrivate *priv = ADDON_MANAGER_SKELETON (object)->priv;
  g_list_free_full (priv->changed_properties, changed_property_free);
  if (priv->changed_properties_idle_source != nullptr)
    g_source_destroy (priv->changed_properties_idle_source);
  g_main_context_unref (priv->context);
  g_mutex_clear (&priv->lock);
  // Chaining up comes last: priv lies in the memory of the instance, and the parent's finalisation
  // begins the teardown that ends with that memory being freed.
  G_OBJECT_CLASS (skeleton_parent_class)->finalize (object);
}

void
skeleton_class_init (gpointer klass, gpointer)
{
  skeleton_parent_class = g_type_class_peek_parent (klass);
  // The adjustment has to happen here, before any instance exists, because skeleton_init() uses
  // the offset to find priv.
  if (skeleton_private_offset != 0)
    g_type_class_adjust_private_offset (klass, &skeleton_private_offset);

  G_OBJECT_CLASS (klass)->finalize = skeleton_finalize;

  auto *skeleton_class = G_DBUS_INTERFACE_SKELETON_CLASS (klass);
  // These hooks connect the object to the constants above: GIO obtains the description and the
  // handler table through them when the skeleton is exported.
  skeleton_class->get_info = skeleton_get_info;
  skeleton_class->get_vtable = skeleton_get_vtable;
  skeleton_class->get_properties = skeleton_get_properties;
  skeleton_class->flush = skeleton_flush;
}

void
skeleton_init (GTypeInstance *instance, gpointer)
{
  auto *skeleton = reinterpret_cast<AddonManagerSkeleton *> (instance);
  // GObject hands over zero-filled memory, so the pointers in priv are already null. Only the
  // mutex and the context need explicit set-up, and skeleton_finalize() undoes both.
  skeleton->priv =
      static_cast<AddonManagerSkeletonPrivate *> (G_STRUCT_MEMBER_P (instance, skeleton_private_offset));
  g_mutex_init (&skeleton->priv->lock);
  skeleton->priv->context = g_main_context_ref_thread_default ();
}

} // namespace

GType
addon_manager_skeleton_get_type (void)
{
  static gsize type_id = 0;
  return register_once (&type_id, [] {
    GType type = g_type_register_static_simple (G_TYPE_DBUS_INTERFACE_SKELETON,
                                                g_intern_static_string ("AddonManagerSkeleton"),
                                                sizeof (AddonManagerSkeletonClass), skeleton_class_init,
                                                sizeof (AddonManagerSkeleton), skeleton_init, GTypeFlags (0));
    // The offset is stored before register_once() publishes the type id. A thread that sees the id
    // therefore also sees the offset, and no class initialiser can run with it still at 0.
    skeleton_private_offset = g_type_add_instance_private (type, sizeof (AddonManagerSkeletonPrivate));
    g_type_add_interface_static (type, ADDON_TYPE_MANAGER, &addon_manager_implementation);
    return type;
  });
}

AddonManager *
addon_manager_skeleton_new (void)
{
  // The caller owns the returned reference. The skeleton answers no calls until it has been
  // exported on a connection.
  return ADDON_MANAGER (g_object_new (ADDON_TYPE_MANAGER_SKELETON, nullptr));
}

// ===========================================================================
// Replies

namespace {

template <Method M, typename... Values>
void
complete (GDBusMethodInvocation *invocation, Values... values)
{
  // Only the number of values is checked at compile time. Their types pass through a C variable
  // argument list, so each must match the reply format exactly. Install, for instance, passes a
  // gint and a string pointer and needs a reply of two arguments.
  static_assert (sizeof...(Values) == reply_args (row (M).reply).size ());
  // g_variant_new() returns a floating variant, which the call below takes over. Sending the reply
  // also consumes the invocation, so a completion may be called only once per invocation, and not
  // after an error has been returned for it.
  g_dbus_method_invocation_return_value (invocation, g_variant_new (reply_format (row (M).reply), values...));
}

} // namespace

void
addon_manager_complete_install (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                                const gchar *stdout_text)
{
  // The object argument is unnamed because the invocation alone identifies the caller and the
  // connection. The handler that returned TRUE uses this to answer, either inside the handler or
  // later.
  complete<Method::install> (invocation, value, stdout_text);
}

void
addon_manager_complete_preinstall (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                                   const gchar *stdout_text)
{
  complete<Method::preinstall> (invocation, value, stdout_text);
}

void
addon_manager_complete_uninstall (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                                  const gchar *stdout_text)
{
  complete<Method::uninstall> (invocation, value, stdout_text);
}

void
addon_manager_complete_start (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                              const gchar *stdout_text)
{
  complete<Method::start> (invocation, value, stdout_text);
}

void
addon_manager_complete_stop (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                             const gchar *stdout_text)
{
  complete<Method::stop> (invocation, value, stdout_text);
}

void
addon_manager_complete_list (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                             const gchar *stdout_text)
{
  complete<Method::list> (invocation, value, stdout_text);
}

void
addon_manager_complete_info (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                             const gchar *stdout_text)
{
  complete<Method::info> (invocation, value, stdout_text);
}

void
addon_manager_complete_formats (AddonManager *, GDBusMethodInvocation *invocation, gint value,
                                const gchar *const *manifest_versions,
                                const gchar *const *package_format_versions,
                                const gchar *const *signing_method_versions, const gchar *architecture)
{
  // The arrays are passed without a length, so each must end with a null pointer. The order of the
  // five values has to follow the reply's arguments, since the compile-time check would not notice
  // two arrays being swapped.
  complete<Method::formats> (invocation, value, manifest_versions, package_format_versions,
                             signing_method_versions, architecture);
}

// ===========================================================================
// AddonManagerProxy

struct _AddonManagerProxyPrivate
{
  // A list of values keyed by the quark of the property name. The null pointer left by the zero
  // fill is already a valid empty list, so proxy_init() does not set it.
  GData *qdata;
};

namespace {

gpointer proxy_parent_class = nullptr;
// It goes through the same two stages as the skeleton's offset: set at registration, then adjusted
// in the class initialiser.
gint proxy_private_offset = 0;

void
proxy_finalize (GObject *object)
{
  // The list is cleared before chaining up, while priv is still part of a live instance.
  g_datalist_clear (&ADDON_MANAGER_PROXY (object)->priv->qdata);
  G_OBJECT_CLASS (proxy_parent_class)->finalize (object);
}

// GObject sends a property access to the class that installed the property. This class installs
// none, so GDBusProxy's own properties, such as "g-name", do not pass through here or through the
// setter below.
void
proxy_get_property (GObject *, guint, GValue *, GParamSpec *)
{
}

void
proxy_set_property (GObject *, guint, const GValue *, GParamSpec *)
{
}

// A D-Bus signal that the description knows becomes the GObject signal its
// record names. This interface describes none, so every signal is ignored.
void
proxy_g_signal (GDBusProxy *proxy, const gchar *, const gchar *signal_name, GVariant *parameters)
{
  const auto *info = extended<ExtendedSignalInfo> (
      g_dbus_interface_info_lookup_signal (addon_manager_interface_info (), signal_name));
  // An unknown name is an ordinary case here, not an error: the sender may emit signals that this
  // description does not list.
  if (info == nullptr)
    return;

  // A body with more children than the record has arguments cannot be
  // paired with them: drop the signal.
  const std::size_t n_args = g_variant_n_children (parameters);
  if (n_args > count_args (info->parent_struct.args))
    return;

  // One extra slot holds the proxy as the emitting instance. A signal with two arguments would
  // need three values, with the body starting at index 1.
  SignalArgs args (n_args + 1);
  g_value_init (&args[0], ADDON_TYPE_MANAGER);
  g_value_set_object (&args[0], proxy);
  fill_args (&args[1], parameters, info->parent_struct.args, n_args);
  // No return location is given, since a signal from the bus has nobody to report a result to.
  g_signal_emitv (args.data (), g_signal_lookup (info->signal_name, ADDON_TYPE_MANAGER), 0, nullptr);
}

// Drops the cached value of a changed property and notifies it, when the
// description knows it. Names from the bus never create quarks.
void
proxy_forget_property (AddonManagerProxy *proxy, const gchar *name)
{
  const auto *info = extended<ExtendedPropertyInfo> (
      g_dbus_interface_info_lookup_property (addon_manager_interface_info (), name));
  // For a name that was never interned the quark is 0, and removing key 0 does nothing. Otherwise
  // setting null data removes the entry and lets its own destroy function free the old value.
  g_datalist_id_set_data_full (&proxy->priv->qdata, g_quark_try_string (name), nullptr, nullptr);
  // The notification uses the GObject name from the record, not the D-Bus name, and follows the
  // removal so that a listener reading the property cannot be given the old cached value.
  if (info != nullptr)
    g_object_notify (G_OBJECT (proxy), info->hyphen_name);
}

void
proxy_g_properties_changed (GDBusProxy *dbus_proxy, GVariant *changed, const gchar *const *invalidated)
{
  AddonManagerProxy *proxy = ADDON_MANAGER_PROXY (dbus_proxy);
  GVariantIter *iter = nullptr;
  const gchar *name = nullptr;
  // This format allocates a new iterator, which is why it is released with g_variant_iter_free()
  // after the loop.
  g_variant_get (changed, "a{sv}", &iter);
  // The "&" makes name point into the variant, so it must not be freed and is valid only while the
  // variant lives. The null location skips the new value, which is not needed just to forget the
  // old one.
  while (g_variant_iter_next (iter, "{&sv}", &name, nullptr))
    proxy_forget_property (proxy, name);
  g_variant_iter_free (iter);
  // Invalidated properties come as names without values in a null-terminated array, and they are
  // treated exactly like changed ones.
  for (std::size_t i = 0; invalidated[i] != nullptr; i++)
    proxy_forget_property (proxy, invalidated[i]);
}

void
proxy_class_init (gpointer klass, gpointer)
{
  proxy_parent_class = g_type_class_peek_parent (klass);
  if (proxy_private_offset != 0)
    g_type_class_adjust_private_offset (klass, &proxy_private_offset);

  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->finalize = proxy_finalize;
  object_class->get_property = proxy_get_property;
  object_class->set_property = proxy_set_property;

  GDBusProxyClass *proxy_class = G_DBUS_PROXY_CLASS (klass);
  // These slots are the class handlers of GDBusProxy's "g-properties-changed" and "g-signal", so
  // they run on each emission without being connected.
  proxy_class->g_properties_changed = proxy_g_properties_changed;
  proxy_class->g_signal = proxy_g_signal;
}

void
proxy_init (GTypeInstance *instance, gpointer)
{
  auto *proxy = reinterpret_cast<AddonManagerProxy *> (instance);
  // Private data is located first by the adjusted offset. It is a separate block from GDBusProxy's
  // own private data.
  proxy->priv = static_cast<AddonManagerProxyPrivate *> (G_STRUCT_MEMBER_P (instance, proxy_private_offset));
  // Before GIO's initialisation begins, so that every proxy checks replies
  // against the description from its first call.
  g_dbus_proxy_set_interface_info (G_DBUS_PROXY (proxy), addon_manager_interface_info ());
}

// The four constructors differ only in what they connect through:
// "g-connection" or "g-bus-type".
template <typename Target>
void
proxy_new_async (const gchar *target_property, Target target, GDBusProxyFlags flags, const gchar *name,
                 const gchar *object_path, GCancellable *cancellable, GAsyncReadyCallback callback,
                 gpointer user_data)
{
  // The properties travel as name and value pairs in a variable argument list ended by nullptr.
  // Target must therefore have the exact type of the named property: a GDBusConnection pointer for
  // "g-connection", a GBusType for "g-bus-type". The object reaches the callback only through its
  // result, which has to go to the matching finish function.
  g_async_initable_new_async (ADDON_TYPE_MANAGER_PROXY, G_PRIORITY_DEFAULT, cancellable, callback, user_data,
                              "g-flags", flags, "g-name", name, target_property, target, "g-object-path",
                              object_path, "g-interface-name", interface_name, nullptr);
}

template <typename Target>
AddonManager *
proxy_new_sync (const gchar *target_property, Target target, GDBusProxyFlags flags, const gchar *name,
                const gchar *object_path, GCancellable *cancellable, GError **error)
{
  // This blocks until the proxy is initialised. A null result means failure, with the reason in
  // error if the caller gave a location; otherwise the caller owns the new reference.
  gpointer proxy = g_initable_new (ADDON_TYPE_MANAGER_PROXY, cancellable, error, "g-flags", flags, "g-name",
                                   name, target_property, target, "g-object-path", object_path,
                                   "g-interface-name", interface_name, nullptr);
  return proxy != nullptr ? ADDON_MANAGER (proxy) : nullptr;
}

AddonManager *
proxy_new_finish (GAsyncResult *res, GError **error)
{
  // The source object is the proxy being initialised, returned with a reference of its own. The
  // owner releases that one on return, while g_async_initable_new_finish() gives the caller a
  // separate reference.
  ObjectPtr<GObject> source (g_async_result_get_source_object (res));
  GObject *proxy = g_async_initable_new_finish (G_ASYNC_INITABLE (source.get ()), res, error);
  return proxy != nullptr ? ADDON_MANAGER (proxy) : nullptr;
}

} // namespace

GType
addon_manager_proxy_get_type (void)
{
  static gsize type_id = 0;
  return register_once (&type_id, [] {
    GType type = g_type_register_static_simple (
        G_TYPE_DBUS_PROXY, g_intern_static_string ("AddonManagerProxy"), sizeof (AddonManagerProxyClass),
        proxy_class_init, sizeof (AddonManagerProxy), proxy_init, GTypeFlags (0));
    // As with the skeleton, this runs before the type id is published, so proxy_class_init() finds
    // a non-zero offset to adjust.
    proxy_private_offset = g_type_add_instance_private (type, sizeof (AddonManagerProxyPrivate));
    g_type_add_interface_static (type, ADDON_TYPE_MANAGER, &addon_manager_implementation);
    return type;
  });
}

void
addon_manager_proxy_new (GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                         const gchar *object_path, GCancellable *cancellable, GAsyncReadyCallback callback,
                         gpointer user_data)
{
  proxy_new_async ("g-connection", connection, flags, name, object_path, cancellable, callback, user_data);
}

AddonManager *
addon_manager_proxy_new_finish (GAsyncResult *res, GError **error)
{
  // The result itself carries the source object, so finishing does not depend on how the proxy was
  // connected. Both asynchronous constructors share the same helper.
  return proxy_new_finish (res, error);
}

AddonManager *
addon_manager_proxy_new_sync (GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                              const gchar *object_path, GCancellable *cancellable, GError **error)
{
  return proxy_new_sync ("g-connection", connection, flags, name, object_path, cancellable, error);
}

void
addon_manager_proxy_new_for_bus (GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                                 const gchar *object_path, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data)
{
  // Here GIO obtains the connection for the given bus type itself, as part of the asynchronous
  // initialisation. A failure to connect is therefore reported by the finish function, not here.
  proxy_new_async ("g-bus-type", bus_type, flags, name, object_path, cancellable, callback, user_data);
}

AddonManager *
addon_manager_proxy_new_for_bus_finish (GAsyncResult *res, GError **error)
{
  return proxy_new_finish (res, error);
}

AddonManager *
addon_manager_proxy_new_for_bus_sync (GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                                      const gchar *object_path, GCancellable *cancellable, GError **error)
{
  return proxy_new_sync ("g-bus-type", bus_type, flags, name, object_path, cancellable, error);
}

// ===========================================================================
// Client calls
//
// Each call sends the bare method name through the proxy, with no flags and
// the proxy's default time-out. The proxy carries the description, so GIO
// has checked a reply's type before it is unpacked here.

namespace {

// The request body: "(s)" with the one in-argument, or "()". It is sunk,
// not left floating for GIO: on some early failures (a proxy whose name has
// no owner, with G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START) GIO returns without
// consuming a floating body, which would leak it.
template <Method M>
GVariant *
request (const gchar *in_arg)
{
  // The choice is made from the table at compile time. With an in-argument, in_arg must not be
  // null, because "s" has no null form, and the string is copied into the variant. Without one,
  // in_arg is ignored.
  if constexpr (row (M).in_arg != nullptr)
    return g_variant_ref_sink (g_variant_new ("(s)", in_arg));
  else
    return g_variant_ref_sink (g_variant_new ("()"));
}

// Unpacks and releases @reply into the out-locations; on failure (no
// reply) they are left untouched.
template <Method M, typename... Out>
gboolean
unpack (GVariant *reply, Out... out)
{
  // As with the completions, only the count is checked. Each location must have the pointer type
  // that the reply format expects, such as a gint pointer and a gchar ** for install.
  static_assert (sizeof...(Out) == reply_args (row (M).reply).size ());
  // The error has already been filled in by the GIO call that returned null, so it is only passed
  // on as FALSE.
  if (reply == nullptr)
    return FALSE;
  // A null location makes g_variant_get() skip that value. What is stored has to be independent of
  // the reply, which is released on the next line, so the caller owns the strings and arrays it
  // receives.
  g_variant_get (reply, reply_format (row (M).reply), out...);
  g_variant_unref (reply);
  return TRUE;
}

// The checked cast, always made (also where G_DISABLE_CAST_CHECKS turns
// G_DBUS_PROXY() into a plain cast). A wrong object gets GObject's "invalid
// cast" warning here and is then handed on to GIO, whose own checks refuse
// it; the calls add no guard of their own, which would name these templates
// in its message.
GDBusProxy *
as_proxy (AddonManager *object)
{
  // The cast goes through GObject's check because AddonManager is an interface: a skeleton is a
  // valid AddonManager too, yet it is not a GDBusProxy.
  return reinterpret_cast<GDBusProxy *> (
      g_type_check_instance_cast (reinterpret_cast<GTypeInstance *> (object), G_TYPE_DBUS_PROXY));
}

template <Method M>
void
call_start (AddonManager *object, const gchar *in_arg, GCancellable *cancellable,
            GAsyncReadyCallback callback, gpointer user_data)
{
  GDBusProxy *proxy = as_proxy (object);
  // The local owner keeps the body alive during the call and drops this function's reference on
  // return. GIO holds its own for as long as the message needs it.
  VariantPtr body (request<M> (in_arg));
  g_dbus_proxy_call (proxy, row (M).name, body.get (), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback,
                     user_data);
}

template <Method M, typename... Out>
gboolean
call_finish (AddonManager *object, GAsyncResult *res, GError **error, Out... out)
{
  GDBusProxy *proxy = as_proxy (object);
  // M must be the method that the call was started with. The result does not record it here, and
  // another method's reply format would not fit the variant. Ownership of the reply passes
  // straight to unpack().
  return unpack<M> (g_dbus_proxy_call_finish (proxy, res, error), out...);
}

template <Method M, typename... Out>
gboolean
call_sync (AddonManager *object, const gchar *in_arg, GCancellable *cancellable, GError **error, Out... out)
{
  GDBusProxy *proxy = as_proxy (object);
  VariantPtr body (request<M> (in_arg));
  // The calling thread blocks until the reply, an error or the time-out. The result goes through
  // the same unpack() as the asynchronous path, so both follow the same rules for failure and
  // ownership.
  return unpack<M> (g_dbus_proxy_call_sync (proxy, row (M).name, body.get (), G_DBUS_CALL_FLAGS_NONE, -1,
                                            cancellable, error),
                    out...);
}

} // namespace

void
addon_manager_call_install (AddonManager *proxy, const gchar *name, GCancellable *cancellable,
                            GAsyncReadyCallback callback, gpointer user_data)
{
  // The name is copied into the request before this returns, so the caller may free it without
  // waiting for the callback.
  call_start<Method::install> (proxy, name, cancellable, callback, user_data);
}

gboolean
addon_manager_call_install_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout,
                                   GAsyncResult *res, GError **error)
{
  // The public signature puts the out-locations before the result and the error, while the helper
  // takes them last so that they can form a parameter pack.
  return call_finish<Method::install> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_install_sync (AddonManager *proxy, const gchar *name, gint *out_value, gchar **out_stdout,
                                 GCancellable *cancellable, GError **error)
{
  // TRUE means only that a reply arrived and was unpacked. The outcome that the service reports is
  // the integer in out_value, which callers have to examine separately.
  return call_sync<Method::install> (proxy, name, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_preinstall (AddonManager *proxy, const gchar *name, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data)
{
  call_start<Method::preinstall> (proxy, name, cancellable, callback, user_data);
}

gboolean
addon_manager_call_preinstall_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout,
                                      GAsyncResult *res, GError **error)
{
  return call_finish<Method::preinstall> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_preinstall_sync (AddonManager *proxy, const gchar *name, gint *out_value,
                                    gchar **out_stdout, GCancellable *cancellable, GError **error)
{
  return call_sync<Method::preinstall> (proxy, name, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_uninstall (AddonManager *proxy, const gchar *name, GCancellable *cancellable,
                              GAsyncReadyCallback callback, gpointer user_data)
{
  call_start<Method::uninstall> (proxy, name, cancellable, callback, user_data);
}

gboolean
addon_manager_call_uninstall_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout,
                                     GAsyncResult *res, GError **error)
{
  return call_finish<Method::uninstall> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_uninstall_sync (AddonManager *proxy, const gchar *name, gint *out_value,
                                   gchar **out_stdout, GCancellable *cancellable, GError **error)
{
  return call_sync<Method::uninstall> (proxy, name, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_start (AddonManager *proxy, const gchar *name, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data)
{
  call_start<Method::start> (proxy, name, cancellable, callback, user_data);
}

gboolean
addon_manager_call_start_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout, GAsyncResult *res,
                                 GError **error)
{
  return call_finish<Method::start> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_start_sync (AddonManager *proxy, const gchar *name, gint *out_value, gchar **out_stdout,
                               GCancellable *cancellable, GError **error)
{
  return call_sync<Method::start> (proxy, name, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_stop (AddonManager *proxy, const gchar *name, GCancellable *cancellable,
                         GAsyncReadyCallback callback, gpointer user_data)
{
  call_start<Method::stop> (proxy, name, cancellable, callback, user_data);
}

gboolean
addon_manager_call_stop_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout, GAsyncResult *res,
                                GError **error)
{
  return call_finish<Method::stop> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_stop_sync (AddonManager *proxy, const gchar *name, gint *out_value, gchar **out_stdout,
                              GCancellable *cancellable, GError **error)
{
  return call_sync<Method::stop> (proxy, name, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_list (AddonManager *proxy, const gchar *command, GCancellable *cancellable,
                         GAsyncReadyCallback callback, gpointer user_data)
{
  // The string is the method's single in-argument, sent the same way as the name in the calls
  // above; only the parameter's name differs.
  call_start<Method::list> (proxy, command, cancellable, callback, user_data);
}

gboolean
addon_manager_call_list_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout, GAsyncResult *res,
                                GError **error)
{
  return call_finish<Method::list> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_list_sync (AddonManager *proxy, const gchar *command, gint *out_value, gchar **out_stdout,
                              GCancellable *cancellable, GError **error)
{
  return call_sync<Method::list> (proxy, command, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_info (AddonManager *proxy, const gchar *command, GCancellable *cancellable,
                         GAsyncReadyCallback callback, gpointer user_data)
{
  call_start<Method::info> (proxy, command, cancellable, callback, user_data);
}

gboolean
addon_manager_call_info_finish (AddonManager *proxy, gint *out_value, gchar **out_stdout, GAsyncResult *res,
                                GError **error)
{
  return call_finish<Method::info> (proxy, res, error, out_value, out_stdout);
}

gboolean
addon_manager_call_info_sync (AddonManager *proxy, const gchar *command, gint *out_value, gchar **out_stdout,
                              GCancellable *cancellable, GError **error)
{
  return call_sync<Method::info> (proxy, command, cancellable, error, out_value, out_stdout);
}

void
addon_manager_call_formats (AddonManager *proxy, GCancellable *cancellable, GAsyncReadyCallback callback,
                            gpointer user_data)
{
  // The helper's signature always has a place for an in-argument. This call has none to give, so
  // it passes null, which depends on the table row for formats having no in-argument.
  call_start<Method::formats> (proxy, nullptr, cancellable, callback, user_data);
}

gboolean
addon_manager_call_formats_finish (AddonManager *proxy, gint *out_value, gchar ***out_manifest_versions,
                                   gchar ***out_package_format_versions, gchar ***out_signing_method_versions,
                                   gchar **out_architecture, GAsyncResult *res, GError **error)
{
  // The locations must be in the order of the reply's arguments: the integer, the three string
  // arrays, then the architecture. Three of them share one type, so a swap would compile and
  // silently mix up the lists.
  return call_finish<Method::formats> (proxy, res, error, out_value, out_manifest_versions,
                                       out_package_format_versions, out_signing_method_versions,
                                       out_architecture);
}

gboolean
addon_manager_call_formats_sync (AddonManager *proxy, gint *out_value, gchar ***out_manifest_versions,
                                 gchar ***out_package_format_versions, gchar ***out_signing_method_versions,
                                 gchar **out_architecture, GCancellable *cancellable, GError **error)
{
  // On success each array is a null-terminated vector that the caller releases with g_strfreev(),
  // and the architecture string is released with g_free(). On failure none of the five locations
  // is written, so callers should initialise them first if they free them unconditionally.
  return call_sync<Method::formats> (proxy, nullptr, cancellable, error, out_value, out_manifest_versions,
                                     out_package_format_versions, out_signing_method_versions,
                                     out_architecture);
}
