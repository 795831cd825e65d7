// Who may change state on the system bus: root, and the members of
// --admin-group. The bus's policy should say the same; this check holds even
// where the policy is missing or too wide.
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
  Authorization (const Authorization &) = delete;
  Authorization &operator= (const Authorization &) = delete;

  // Checks the caller of @change (a call that came over a message bus);
  // hands it to admit, or answers it with AccessDenied.
  void check (ChangeCall change);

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
    std::string why; // for a denial
    uid_t uid = 0;
    gid_t gid = 0;
  };

  static void on_caller_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_group_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  void decide (Entry &entry, Decision decision, std::string why = {});
  std::string refusal (const Entry &entry) const;

  std::optional<gid_t> admin_gid_;
  std::string admin_group_;
  Admit admit_;
  // Entries stay put while their look-ups run: the deques hold pointers.
  std::map<std::string, std::deque<std::unique_ptr<Entry>>> senders_;
};

} // namespace managerd
