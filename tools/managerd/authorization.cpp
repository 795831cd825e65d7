#include "authorization.hpp"

#include "names.hpp"

#include "addonmanager/owners.hpp"

#include <gio/gio.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace managerd {

using addon_manager::ErrorPtr;
using addon_manager::out_ptr;
using addon_manager::VariantPtr;

namespace {

constexpr const char access_denied[] = "org.freedesktop.DBus.Error.AccessDenied";

} // namespace

bool
user_in_group (uid_t uid, gid_t gid)
{
  const long size = sysconf (_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer (size > 0 ? std::size_t (size) : 16384);
  struct passwd entry
  {
  };
  struct passwd *found = nullptr;
  while (getpwuid_r (uid, &entry, buffer.data (), buffer.size (), &found) == ERANGE)
    buffer.resize (buffer.size () * 2);
  if (found == nullptr)
    return false;
  if (entry.pw_gid == gid)
    return true;

  std::vector<gid_t> groups (64);
  int count = int (groups.size ());
  while (getgrouplist (entry.pw_name, entry.pw_gid, groups.data (), &count) == -1)
    {
      groups.resize (std::max (std::size_t (count), groups.size () * 2));
      count = int (groups.size ());
    }
  return std::find (groups.begin (), groups.begin () + count, gid) != groups.begin () + count;
}

Authorization::Authorization (std::optional<gid_t> admin_gid, std::string admin_group, Admit admit)
    : admin_gid_ (admin_gid), admin_group_ (std::move (admin_group)), admit_ (std::move (admit))
{
}

void
Authorization::check (ChangeCall change)
{
  GDBusMethodInvocation *invocation = change.call.invocation ();
  GDBusConnection *connection = g_dbus_method_invocation_get_connection (invocation);
  const char *sender = g_dbus_method_invocation_get_sender (invocation);
  auto &queue = senders_[sender];
  queue.push_back (std::make_unique<Entry> (this, sender, std::move (change)));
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
  return message + "may " + change_row (entry.change.change).method + " add-ons";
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
      self->decide (entry, Decision::denied, std::string ("cannot identify the caller: ") + error->message);
      return;
    }

  guint32 uid = 0;
  g_variant_get (reply.get (), "(u)", &uid);
  entry.uid = uid;
  if (uid == 0)
    {
      self->decide (entry, Decision::allowed);
      return;
    }
  if (!self->admin_gid_)
    {
      self->decide (entry, Decision::denied, self->refusal (entry));
      return;
    }

  entry.gid = *self->admin_gid_;
  GTask *task = g_task_new (nullptr, nullptr, on_group_checked, &entry);
  g_task_set_task_data (task, &entry, nullptr);
  // The thread reads only uid and gid, which nothing writes meanwhile.
  g_task_run_in_thread (task, [] (GTask *t, gpointer, gpointer task_data, GCancellable *) {
    const auto *e = static_cast<const Entry *> (task_data);
    g_task_return_boolean (t, user_in_group (e->uid, e->gid));
  });
  g_object_unref (task);
}

void
Authorization::on_group_checked (GObject *, GAsyncResult *result, gpointer data) noexcept
{
  auto &entry = *static_cast<Entry *> (data);
  const bool member = g_task_propagate_boolean (G_TASK (result), nullptr);
  entry.self->decide (entry, member ? Decision::allowed : Decision::denied, entry.self->refusal (entry));
}

// Records the decision about @entry, then lets go of every decided change at
// the head of its sender's queue. Only here is a change handed on or
// refused, and each leaves the queue as it is.
void
Authorization::decide (Entry &entry, Decision decision, std::string why)
{
  entry.decision = decision;
  entry.why = std::move (why);

  const auto found = senders_.find (entry.sender); // @entry may go in the loop
  auto &queue = found->second;
  while (!queue.empty () && queue.front ()->decision != Decision::pending)
    {
      std::unique_ptr<Entry> head = std::move (queue.front ());
      queue.pop_front ();
      if (head->decision == Decision::allowed)
        admit_ (std::move (head->change));
      else
        head->change.call.fail (access_denied, head->why);
    }
  if (queue.empty ())
    senders_.erase (found);
  if (idle () && on_idle)
    on_idle ();
}

} // namespace managerd
