#include "authorization.hpp"

#include "base.hpp"
#include "log.hpp"
#include "names.hpp"

#include <gio/gio.h>
#ifdef ADDON_MANAGERD_POLKIT
#include <polkit/polkit.h>
#endif

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace managerd {

namespace {

constexpr const char access_denied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char limits_exceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char failed[] = "org.freedesktop.DBus.Error.Failed";
constexpr const char action_prefix[] = "com.trel.AddonManager.";

#ifdef ADDON_MANAGERD_POLKIT
// How long a question the bus refused for its limits waits before it is
// asked again, after its first attempt, its second, ...: the replies the
// service waits for come in meanwhile, as polkit answers.
constexpr guint retry_delays_ms[] = { 100, 400, 1600 };
static_assert (std::size (retry_delays_ms) == polkit_attempts - 1);

// Whether @error says that no one owns polkit's name, or that the bus
// could not start it: polkit is not running. Any other error of the bus
// (its limits, a time-out, an owner that went without answering) is not.
bool
polkit_absent (const GError *error)
{
  if (error->domain != G_DBUS_ERROR)
    return false;
  switch (error->code)
    {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
    }
}

// @error's message without the remote error's name GIO puts before it.
std::string
plain_message (const GError *error)
{
  ErrorPtr copy (g_error_copy (error));
  g_dbus_error_strip_remote_error (copy.get ());
  return clip (copy->message);
}
#endif

} // namespace

#ifdef ADDON_MANAGERD_POLKIT
struct Authorization::Polkit
{
  ObjectPtr<PolkitAuthority> authority;
  bool fetching = false;
  std::vector<Entry *> waiting; // for the authority
  // Ends every question to polkit at once; see cancel().
  ObjectPtr<GCancellable> cancellable{ g_cancellable_new () };
  // The questions that wait for a place, and those that wait to be asked
  // again.
  FairQueue<Entry *> queue{ polkit_places, polkit_places_per_user };
  std::set<Entry *> retrying;
};
#else
// Empty, but complete, so that the unique_ptr member can be destroyed in a build without polkit;
// polkit_ then stays null.
struct Authorization::Polkit
{
};
#endif

bool
user_in_group (uid_t uid, gid_t gid)
{
  // sysconf gives -1 where the system names no limit, hence the fallback of 16384 bytes.
  const long size = sysconf (_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer (size > 0 ? std::size_t (size) : 16384);
  struct passwd entry
  {
  };
  struct passwd *found = nullptr;
  // ERANGE means that the buffer was too small for the user's record. Any other failure, like an
  // unknown uid, leaves found null and counts as not being a member.
  while (getpwuid_r (uid, &entry, buffer.data (), buffer.size (), &found) == ERANGE)
    buffer.resize (buffer.size () * 2);
  if (found == nullptr)
    return false;
  if (entry.pw_gid == gid)
    return true;

  std::vector<gid_t> groups (64);
  int count = int (groups.size ());
  // On -1, count may hold the number of groups needed. Taking at least double the old size makes
  // the loop advance even if count was not raised: with 64 slots and 100 groups, the next try has
  // 128.
  while (getgrouplist (entry.pw_name, entry.pw_gid, groups.data (), &count) == -1)
    {
      groups.resize (std::max (std::size_t (count), groups.size () * 2));
      count = int (groups.size ());
    }
  // Search only the count entries filled in. The rest of the vector is zeros, which would match a
  // gid of 0.
  return std::find (groups.begin (), groups.begin () + count, gid) != groups.begin () + count;
}

Authorization::Authorization (std::optional<gid_t> admin_gid, std::string admin_group, Admit admit)
    : admin_gid_ (admin_gid), admin_group_ (std::move (admin_group)), admit_ (std::move (admit))
{
#ifdef ADDON_MANAGERD_POLKIT
  // polkit_ exists only without an admin group, so the other methods test these two members to
  // tell which rule is in force; both unset means root only.
  if (!admin_gid_)
    polkit_ = std::make_unique<Polkit> ();
#endif
}

Authorization::~Authorization ()
{
  if (departures_id_)
    g_dbus_connection_signal_unsubscribe (watched_.get (), departures_id_);
#ifdef ADDON_MANAGERD_POLKIT
  if (polkit_)
    for (Entry *entry : polkit_->retrying)
      g_source_remove (entry->retry_source);
#endif
}

std::string
Authorization::action (Change change)
{
  return action_prefix + std::string (method_name (change));
}

std::string
Authorization::who () const
{
  if (admin_gid_)
    return "changes by root and the members of group " + echo (admin_group_.c_str ());
  if (polkit_)
    return "changes by root and by the callers polkit allows";
  return "changes by root only";
}

void
Authorization::cancel ()
{
#ifdef ADDON_MANAGERD_POLKIT
  if (!polkit_)
    return;
  g_cancellable_cancel (polkit_->cancellable.get ());
  // The questions not yet asked end here; those asked end with polkit's
  // answer to the cancellation.
  std::vector<Entry *> unasked = polkit_->queue.drain ();
  for (Entry *entry : polkit_->retrying)
    {
      g_source_remove (entry->retry_source);
      entry->retry_source = 0;
      unasked.push_back (entry);
    }
  polkit_->retrying.clear ();
  ErrorPtr stopping (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED, "addon-managerd is stopping"));
  // Each stays until it is decided, and none of these is yet.
  for (Entry *entry : unasked)
    polkit_failed (*entry, stopping.get ());
#endif
}

void
Authorization::check (ChangeCall change)
{
  GDBusMethodInvocation *invocation = change.call.invocation ();
  GDBusConnection *connection = g_dbus_method_invocation_get_connection (invocation);
  const char *sender = g_dbus_method_invocation_get_sender (invocation);
  auto &queue = senders_[sender];
  queue.push_back (std::make_unique<Entry> (this, sender, std::move (change)));
  if (const auto known = uids_.find (sender); known != uids_.end ())
    {
      judge (*queue.back (), known->second);
      return;
    }
  watch_departures (connection);
  g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixUser", g_variant_new ("(s)", sender), G_VARIANT_TYPE ("(u)"),
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_caller_uid, queue.back ().get ());
}

std::string
Authorization::refusal (const Entry &entry) const
{
  std::string message = "only root ";
  if (admin_gid_)
    message += "or members of group " + echo (admin_group_.c_str ()) + " ";
  message += std::string ("may ") + method_name (entry.change.change) + " add-ons";
  if (polkit_)
    message =
        "polkit is not running, so " + message + " (polkit action " + action (entry.change.change) + ")";
  return message;
}

void
Authorization::on_caller_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept
{
  auto &entry = *static_cast<Entry *> (data);
  Authorization *self = entry.self;
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  if (!reply)
    {
      // A caller that has gone already cannot be asked about.
      self->decide (entry, Decision::denied,
                    std::string ("cannot identify the caller of ") + method_name (entry.change.change) + ": "
                        + clip (error->message));
      return;
    }

  guint32 uid = 0;
  g_variant_get (reply.get (), "(u)", &uid);
  // The departures were watched before the question went out, and the bus
  // tells of a departure after its answer, so a caller gone by now has its
  // entry taken out again when that news is dispatched.
  self->uids_.emplace (entry.sender, uid);
  self->judge (entry, uid);
}

void
Authorization::watch_departures (GDBusConnection *connection)
{
  if (departures_id_)
    return;
  watched_.reset (static_cast<GDBusConnection *> (g_object_ref (connection)));
  departures_id_ = g_dbus_connection_signal_subscribe (
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this, nullptr);
}

void
Authorization::on_name_owner_changed (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                      const gchar *, GVariant *parameters, gpointer self) noexcept
{
  const gchar *name = nullptr;
  const gchar *old_owner = nullptr;
  const gchar *new_owner = nullptr;
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sss)")))
    return;
  g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (name[0] != ':' || new_owner[0] != '\0')
    return;
  auto &uids = static_cast<Authorization *> (self)->uids_;
  if (const auto gone = uids.find (std::string_view (name)); gone != uids.end ())
    uids.erase (gone);
}

void
Authorization::judge (Entry &entry, uid_t uid)
{
  entry.uid = uid;
  if (uid == 0)
    {
      decide (entry, Decision::allowed);
      return;
    }
  if (polkit_)
    {
      ask_polkit (entry);
      return;
    }
  if (!admin_gid_)
    {
      decide (entry, Decision::denied, refusal (entry));
      return;
    }

  entry.gid = *admin_gid_;
  GTask *task = g_task_new (nullptr, nullptr, on_group_checked, &entry);
  g_task_set_task_data (task, &entry, nullptr);
  // The thread reads only uid and gid, which nothing writes meanwhile.
  g_task_run_in_thread (task, [] (GTask *t, gpointer, gpointer task_data, GCancellable *) {
    const auto *e = static_cast<const Entry *> (task_data);
    g_task_return_boolean (t, user_in_group (*e->uid, e->gid));
  });
  g_object_unref (task);
}

void
Authorization::on_group_checked (GObject *, GAsyncResult *result, gpointer data) noexcept
{
  auto &entry = *static_cast<Entry *> (data);
  const bool member = g_task_propagate_boolean (G_TASK (result), nullptr);
  // The refusal text is built in either case, before decide can free the entry; for an allowed
  // change it goes unused.
  entry.self->decide (entry, member ? Decision::allowed : Decision::denied, entry.self->refusal (entry));
}

// ---------------------------------------------------------------------------
// polkit

void
Authorization::ask_polkit (Entry &entry)
{
#ifdef ADDON_MANAGERD_POLKIT
  if (polkit_->authority)
    {
      polkit_->queue.push (*entry.uid, entry.sender, &entry, entry.attempts > 0);
      start_polkit_checks ();
      return;
    }
  polkit_->waiting.push_back (&entry);
  if (polkit_->fetching)
    return;
  polkit_->fetching = true;
  polkit_authority_get_async (polkit_->cancellable.get (), on_authority, this);
#else
  decide (entry, Decision::denied, refusal (entry));
#endif
}

void
Authorization::on_authority (GObject *, GAsyncResult *result, gpointer data) noexcept
{
#ifdef ADDON_MANAGERD_POLKIT
  auto *self = static_cast<Authorization *> (data);
  ErrorPtr error;
  self->polkit_->authority.reset (polkit_authority_get_finish (result, out_ptr (error)));
  self->polkit_->fetching = false;
  std::vector<Entry *> waiting = std::move (self->polkit_->waiting);
  self->polkit_->waiting.clear ();
  // Each entry stays until it is decided, and none of these is yet; a
  // failure here is tried again for the next caller.
  for (Entry *entry : waiting)
    if (self->polkit_->authority)
      self->polkit_->queue.push (*entry->uid, entry->sender, entry, entry->attempts > 0);
    else
      {
        ++entry->attempts; // a question too, which the bus may have refused
        self->polkit_failed (*entry, error.get ());
      }
  self->start_polkit_checks ();
#else
  (void) result;
  (void) data;
#endif
}

// Asks polkit the questions that may have a place now.
void
Authorization::start_polkit_checks ()
{
#ifdef ADDON_MANAGERD_POLKIT
  while (const auto entry = polkit_->queue.take ())
    start_polkit_check (**entry);
#endif
}

void
Authorization::start_polkit_check (Entry &entry)
{
#ifdef ADDON_MANAGERD_POLKIT
  ++entry.attempts;
  GDBusMessage *message = g_dbus_method_invocation_get_message (entry.change.call.invocation ());
  const bool interactive =
      (g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0;
  ObjectPtr<PolkitSubject> subject (polkit_system_bus_name_new (entry.sender.c_str ()));
  // The add-on's name, for polkit's rules (action.lookup ("name")); only a
  // valid one, which needs no quoting: any other is refused later anyway.
  ObjectPtr<PolkitDetails> details (polkit_details_new ());
  if (valid_name (entry.change.name))
    polkit_details_insert (details.get (), "name", entry.change.name.c_str ());
  polkit_authority_check_authorization (polkit_->authority.get (), subject.get (),
                                        action (entry.change.change).c_str (), details.get (),
                                        interactive ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                                                    : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE,
                                        polkit_->cancellable.get (), on_polkit_checked, &entry);
#else
  (void) entry;
#endif
}

void
Authorization::on_polkit_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept
{
#ifdef ADDON_MANAGERD_POLKIT
  auto &entry = *static_cast<Entry *> (data);
  Authorization *self = entry.self;
  const char *method = method_name (entry.change.change);
  const std::string action_note = " (polkit action " + action (entry.change.change) + ")";
  ErrorPtr error;
  ObjectPtr<PolkitAuthorizationResult> answer (
      polkit_authority_check_authorization_finish (POLKIT_AUTHORITY (source), result, out_ptr (error)));
  self->polkit_->queue.release (*entry.uid);
  // The place is free for the next question, whatever becomes of this one.
  self->start_polkit_checks ();
  if (!answer)
    {
      self->polkit_failed (entry, error.get ());
      return;
    }
  if (polkit_authorization_result_get_is_authorized (answer.get ()))
    {
      self->decide (entry, Decision::allowed);
      return;
    }
  std::string why = std::string ("polkit does not allow the caller to ") + method + " add-ons" + action_note;
  if (polkit_authorization_result_get_dismissed (answer.get ()))
    why += "; the authentication was dismissed";
  else if (polkit_authorization_result_get_is_challenge (answer.get ()))
    why +=
        "; it would ask for authentication, which the call did not allow (allow interactive authorization)";
  self->decide (entry, Decision::denied, why);
#else
  (void) source;
  (void) result;
  (void) data;
#endif
}

// Decides about @entry, whose question to polkit (or the fetch of polkit's
// authority) failed with @error. polkit's own errors come back in its
// domain; anything else is the bus's, and says that polkit is not running
// only when no one owns its name. A question the bus refused for its limits
// reached no one and is asked again, a few times.
void
Authorization::polkit_failed (Entry &entry, const GError *error)
{
#ifdef ADDON_MANAGERD_POLKIT
  const char *method = method_name (entry.change.change);
  const std::string action_note = " (polkit action " + action (entry.change.change) + ")";
  const std::string asking =
      std::string ("cannot ask polkit whether the caller may ") + method + " add-ons: ";
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    decide (entry, Decision::denied,
            std::string ("addon-managerd is stopping; it did not decide on this ") + method + action_note,
            clip (error->message));
  else if (error->domain == POLKIT_ERROR)
    decide (entry, Decision::denied,
            std::string ("polkit cannot decide whether the caller may ") + method + " add-ons" + action_note,
            clip (error->message));
  else if (polkit_absent (error))
    decide (entry, Decision::denied, refusal (entry), clip (error->message));
  else if (!g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
    decide (entry, Decision::denied, asking + plain_message (error) + action_note, {}, failed);
  else if (entry.attempts < polkit_attempts)
    {
      entry.retry_source = g_timeout_add (retry_delays_ms[entry.attempts - 1], on_retry, &entry);
      polkit_->retrying.insert (&entry);
    }
  else
    decide (entry, Decision::denied,
            asking + plain_message (error) + ", still after " + std::to_string (entry.attempts)
                + " attempts; try again later" + action_note,
            {}, limits_exceeded);
#else
  (void) entry;
  (void) error;
#endif
}

gboolean
Authorization::on_retry (gpointer data) noexcept
{
#ifdef ADDON_MANAGERD_POLKIT
  auto &entry = *static_cast<Entry *> (data);
  entry.retry_source = 0;
  entry.self->polkit_->retrying.erase (&entry);
  entry.self->ask_polkit (entry);
#else
  (void) data;
#endif
  return G_SOURCE_REMOVE;
}

// Records the decision about @entry, then lets go of every decided change at
// the head of its sender's queue. Only here is a change handed on or
// refused, and each leaves the queue as it is.
void
Authorization::decide (Entry &entry, Decision decision, std::string why, std::string cause, const char *error)
{
  entry.decision = decision;
  entry.why = std::move (why);
  entry.cause = std::move (cause);
  entry.error = error != nullptr ? error : access_denied;

  const auto found = senders_.find (entry.sender); // @entry may go in the loop
  auto &queue = found->second;
  while (!queue.empty () && queue.front ()->decision != Decision::pending)
    {
      std::unique_ptr<Entry> head = std::move (queue.front ());
      queue.pop_front ();
      if (head->decision == Decision::allowed)
        {
          admit_ (std::move (head->change));
          continue;
        }
      const char *method = method_name (head->change.change);
      const std::string uid = head->uid ? std::to_string (*head->uid) : std::string ("unknown");
      log::line (log::Priority::notice,
                 "refused " + std::string (method) + " from " + head->sender + " (uid " + uid
                     + "): " + head->why + (head->cause.empty () ? "" : " (" + head->cause + ")"),
                 { { "ADDON_MANAGER_METHOD", method },
                   { "ADDON_MANAGER_SENDER", head->sender },
                   { "ADDON_MANAGER_UID", uid } });
      head->change.call.fail (head->error, head->why);
    }
  if (queue.empty ())
    senders_.erase (found);
  if (idle () && on_idle)
    on_idle ();
}

} // namespace managerd
