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
// came: the look-ups run at once, side by side, and off the main thread
// where they may block (a group look-up may go to the network), but a late
// answer about one change never lets a later change of the same sender pass
// it.
#pragma once

#include "changes.hpp"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace managerd {

// Whether the user @uid belongs to the group @gid, as its primary group or
// a supplementary one. Blocks: call it from a worker thread.
bool user_in_group (uid_t uid, gid_t gid);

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
    std::string why;   // for a denial: the caller's message
    std::string cause; // and what else the log says
    std::optional<uid_t> uid;
    gid_t gid = 0;
  };

  // polkit's authority and the changes waiting for it (authorization.cpp).
  struct Polkit;

  static void on_caller_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_group_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_authority (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_polkit_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  void ask_polkit (Entry &entry);
  void start_polkit_check (Entry &entry);
  void decide (Entry &entry, Decision decision, std::string why = {}, std::string cause = {});
  std::string refusal (const Entry &entry) const;

  std::optional<gid_t> admin_gid_;
  std::string admin_group_;
  Admit admit_;
  std::unique_ptr<Polkit> polkit_; // without --admin-group, in a build with polkit
  // Entries stay put while their look-ups run: the deques hold pointers.
  std::map<std::string, std::deque<std::unique_ptr<Entry>>> senders_;
};

} // namespace managerd
