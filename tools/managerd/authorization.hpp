// Who may change state on the system bus: root always, without asking;
// other callers if polkit allows the method's action
// (com.trel.AddonManager.METHOD) for their bus name, or, with --admin-group,
// if they are members of the group, and then polkit is not asked. Where
// polkit is not running, or this build has none, only root may. The check
// holds whatever the bus's policy lets through.
//
// polkit's authority is got once, asynchronously, when the first caller
// other than root needs it; the changes that come meanwhile wait for it.
// Its proxy follows polkit's bus name, so a polkit that stops and starts
// again is asked again, and while it is gone, callers are refused.
//
// Each change waits in a queue of its sender's until it is decided, and the
// queue lets the changes go, to be judged or refused, in the order they
// came: the look-ups run side by side, and off the main thread where they
// may block (a group look-up may go to the network), but a late answer
// about one change never lets a later change of the same sender pass it.
//
// The questions to polkit are calls the bus counts against the service: a
// bus of the system type lets a connection wait for at most 128 replies
// (max_replies_per_connection), and refuses the calls past that with
// LimitsExceeded. So at most polkit_places questions are open at once, the
// rest wait their turn, round-robin over the users who ask and over each
// user's connections, and no user holds more than polkit_places_per_user:
// a flood from one connection, or one user's questions that wait for a
// password, leave places for everyone else. A question the bus refused is
// asked again a few times; an error of the bus never reads as "polkit is
// not running", which only the absence of polkit's name does.
#pragma once

#include "changes.hpp"

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace managerd {

// Whether the user @uid belongs to the group @gid, as its primary group or
// a supplementary one. Blocks: call it from a worker thread.
bool user_in_group (uid_t uid, gid_t gid);

// How many questions to polkit may be open at once, for the whole service
// and for one user; see above.
inline constexpr std::size_t polkit_places = 32;
inline constexpr std::size_t polkit_places_per_user = 8;
// How often a question the bus refused for its limits is asked, in all.
inline constexpr unsigned polkit_attempts = 4;

// Items that wait for one of a bounded number of places: round-robin over
// users, and over each user's senders; a user holds at most @per_user
// places at once. Each sender's items come out in the order they went in.
template <typename T>
class FairQueue
{
public:
  FairQueue (std::size_t places, std::size_t per_user) : places_ (places), per_user_ (per_user) {}

  // @item of @sender, who is @user, waits; with @first, before the others of
  // its sender (an item that had its place and is to be tried again).
  void push (uid_t user, const std::string &sender, T item, bool first = false)
  {
    User &u = users_[user];
    auto [found, added] = u.waiting.try_emplace (sender);
    if (added)
      u.senders.push_back (sender);
    if (first)
      found->second.push_front (std::move (item));
    else
      found->second.push_back (std::move (item));
    offer (user);
  }

  // The next item that may take a place, which it holds until release() of
  // its user; none while every place is taken, or while each user with
  // items that wait holds its share.
  std::optional<T> take ()
  {
    if (in_use_ >= places_ || turn_.empty ())
      return std::nullopt;
    const uid_t user = turn_.front ();
    turn_.pop_front ();
    User &u = users_[user];
    u.in_turn = false;
    std::string sender = std::move (u.senders.front ());
    u.senders.pop_front ();
    const auto found = u.waiting.find (sender);
    T item = std::move (found->second.front ());
    found->second.pop_front ();
    if (found->second.empty ())
      u.waiting.erase (found);
    else
      u.senders.push_back (std::move (sender));
    ++u.holding;
    ++in_use_;
    offer (user);
    return item;
  }

  // A place that @user held is free again.
  void release (uid_t user)
  {
    const auto found = users_.find (user);
    --found->second.holding;
    --in_use_;
    offer (user);
    if (found->second.holding == 0 && found->second.waiting.empty ())
      users_.erase (found);
  }

  // Every item that waits, taken out; the places held stay held.
  std::vector<T> drain ()
  {
    std::vector<T> items;
    for (auto it = users_.begin (); it != users_.end ();)
      {
        for (auto &[sender, queue] : it->second.waiting)
          for (auto &item : queue)
            items.push_back (std::move (item));
        it->second.waiting.clear ();
        it->second.senders.clear ();
        it->second.in_turn = false;
        it = it->second.holding == 0 ? users_.erase (it) : std::next (it);
      }
    turn_.clear ();
    return items;
  }

  std::size_t in_use () const { return in_use_; }

private:
  struct User
  {
    std::size_t holding = 0;
    bool in_turn = false;            // in turn_
    std::deque<std::string> senders; // those with items that wait, in turn order
    std::map<std::string, std::deque<T>> waiting;
  };

  // Puts @user in the turn if it has items that wait and may hold more.
  void offer (uid_t user)
  {
    User &u = users_[user];
    if (!u.in_turn && !u.senders.empty () && u.holding < per_user_)
      {
        turn_.push_back (user);
        u.in_turn = true;
      }
  }

  std::size_t places_;
  std::size_t per_user_;
  std::size_t in_use_ = 0;
  std::map<uid_t, User> users_;
  std::deque<uid_t> turn_; // the users who may take a place next, in order
};

class Authorization
{
public:
  using Admit = std::function<void (ChangeCall)>;

  // @admit takes the changes that pass, in each sender's order.
  Authorization (std::optional<gid_t> admin_gid, std::string admin_group, Admit admit);
  ~Authorization ();
  Authorization (const Authorization &) = delete;
  Authorization &operator= (const Authorization &) = delete;

  // Checks the caller of @change (a call that came over a message bus);
  // hands it to admit, or answers it with AccessDenied. polkit is told
  // whether the caller allows it to ask for a password (the message's flag
  // ALLOW_INTERACTIVE_AUTHORIZATION).
  void check (ChangeCall change);

  // Ends the questions to polkit still open, so that the changes waiting
  // for them are refused now rather than when a password is typed; the
  // checks of later changes end at once too. For a service that stops.
  void cancel ();

  // Who may change state, for the log: "changes by root and ...".
  std::string who () const;

  // The polkit action that stands for @change.
  static std::string action (Change change);

  // Whether no change waits for its check.
  bool idle () const { return senders_.empty (); }

  // Called when the last check there was to do ends.
  std::function<void ()> on_idle;

private:
  enum class Decision
  {
    pending,
    allowed,
    denied,
  };

  struct Entry
  {
    Entry (Authorization *a, std::string s, ChangeCall c)
        : self (a), sender (std::move (s)), change (std::move (c))
    {
    }

    Authorization *self;
    std::string sender;
    ChangeCall change;
    Decision decision = Decision::pending;
    std::string why;             // for a denial: the caller's message
    std::string cause;           // and what else the log says
    const char *error = nullptr; // and the D-Bus error it is answered with
    std::optional<uid_t> uid;
    gid_t gid = 0;
    unsigned attempts = 0; // questions to polkit about it so far
    guint retry_source = 0;
  };

  // polkit's authority and the changes waiting for it (authorization.cpp).
  struct Polkit;

  static void on_caller_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_name_owner_changed (GDBusConnection *connection, const gchar *sender, const gchar *path,
                                     const gchar *interface, const gchar *signal, GVariant *parameters,
                                     gpointer self) noexcept;
  void watch_departures (GDBusConnection *connection);
  void judge (Entry &entry, uid_t uid);
  static void on_group_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_authority (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_polkit_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static gboolean on_retry (gpointer data) noexcept;
  void ask_polkit (Entry &entry);
  void start_polkit_checks ();
  void start_polkit_check (Entry &entry);
  void polkit_failed (Entry &entry, const GError *error);
  void decide (Entry &entry, Decision decision, std::string why = {}, std::string cause = {},
               const char *error = nullptr);
  std::string refusal (const Entry &entry) const;

  std::optional<gid_t> admin_gid_;
  std::string admin_group_;
  Admit admit_;
  std::unique_ptr<Polkit> polkit_; // without --admin-group, in a build with polkit
  // Entries stay put while their look-ups run: the deques hold pointers.
  std::map<std::string, std::deque<std::unique_ptr<Entry>>> senders_;
  // The user of each caller asked about that is still on the bus. A unique
  // name is never given to another connection, and a connection's user
  // never changes, so the bus is asked once per caller, not once per
  // change; a caller's entry goes when the bus says it has left.
  std::map<std::string, uid_t, std::less<>> uids_;
  ObjectPtr<GDBusConnection> watched_;
  guint departures_id_ = 0;
};

} // namespace managerd
