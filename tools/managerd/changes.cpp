#include "changes.hpp"

#include "log.hpp"
#include "names.hpp"
#include "reads.hpp"

namespace managerd {

namespace {

// Answers @change; with --verbose, says so in the log first.
void
answer (ChangeCall &change, Outcome outcome, const std::string &message)
{
  if (log::changes ())
    {
      const char *method = method_name (change.change);
      const char *sender = g_dbus_method_invocation_get_sender (change.call.invocation ());
      bool cut = false;
      std::string text = method;
      text += ' ';
      text += echo (change.name.c_str ()); // appended, not prepended: see echo ()
      if (sender != nullptr)
        text += std::string (" from ") + sender;
      // The verdicts' texts quote the name as echo() does; a storage
      // failure has had its line of the log already.
      text += ": " + std::to_string (int (outcome)) + " "
              + (outcome == Outcome::storage_failure ? std::string ("storage failure")
                                                     : message.substr (0, message.find ('\n')));
      log::line (log::Priority::info, text,
                 { { "ADDON_MANAGER_METHOD", method },
                   { "ADDON_MANAGER_NAME", printable (change.name.c_str (), 80, cut) },
                   { "ADDON_MANAGER_SENDER", sender != nullptr ? sender : "" },
                   { "ADDON_MANAGER_VALUE", std::to_string (int (outcome)) } });
    }
  change.call.reply (int (outcome), message);
}

constexpr const char failed_error[] = "org.freedesktop.DBus.Error.Failed";

} // namespace

// Answers @change with the error of a registry that is gone; with
// --verbose, says so in the log first.
void
Changes::refuse_gone (ChangeCall &change)
{
  if (log::changes ())
    {
      const char *method = method_name (change.change);
      const char *sender = g_dbus_method_invocation_get_sender (change.call.invocation ());
      bool cut = false;
      log::line (log::Priority::info,
                 std::string (method) + " " + echo (change.name.c_str ())
                     + (sender != nullptr ? std::string (" from ") + sender : std::string ()) + ": "
                     + failed_error + " (not acknowledged)",
                 { { "ADDON_MANAGER_METHOD", method },
                   { "ADDON_MANAGER_NAME", printable (change.name.c_str (), 80, cut) },
                   { "ADDON_MANAGER_SENDER", sender != nullptr ? sender : "" },
                   { "ADDON_MANAGER_ERROR", failed_error } });
    }
  change.call.fail (failed_error, gone_);
}

Changes::Changes (Store &store) : store_ (store) {}

void
Changes::submit (ChangeCall change)
{
  admit (std::move (change));
  start_write ();
}

void
Changes::admit (ChangeCall change)
{
  if (!gone_.empty ())
    {
      refuse_gone (change);
      return;
    }
  std::optional<State> now;
  const auto unwritten = overlay_.find (change.name);
  if (unwritten != overlay_.end ())
    now = unwritten->second.state;
  else if (valid_name (change.name))
    {
      const auto stored = store_.lookup (change.name);
      if (!stored)
        {
          const Answer refusal = read_failure (stored.error ());
          answer (change, refusal.outcome, refusal.text);
          return;
        }
      now = *stored;
    }

  Verdict verdict = judge (change.change, change.name, now);
  if (verdict.outcome != Outcome::ok)
    {
      answer (change, verdict.outcome, verdict.message);
      return;
    }
  auto &entry = overlay_[change.name];
  entry.state = verdict.next;
  entry.count++;
  waiting_.push_back (Accepted{ std::move (change), std::move (verdict.message), verdict.next });
}

void
Changes::start_write ()
{
  if (write_busy_ || waiting_.empty ())
    return;
  in_flight_ = std::move (waiting_);
  waiting_.clear ();
  std::vector<Edit> edits;
  edits.reserve (in_flight_.size ());
  for (const auto &accepted : in_flight_)
    edits.push_back (Edit{ accepted.change.name, accepted.next });
  write_busy_ = true;
  // The acknowledgements go out from the writer thread once the commit is
  // on disk (and the file checked to be still the registry), which spares
  // them the wake-up of the main loop. The main thread leaves in_flight_
  // alone until write_done(), which runs after them; until then the
  // overlay still holds these add-ons at their new states, so a change
  // that comes in meanwhile is judged as it would be afterwards.
  commit_in_thread (
      store_, std::move (edits), [this] (Expected<void> committed) { write_done (std::move (committed)); },
      [this] {
        for (auto &accepted : in_flight_)
          answer (accepted.change, Outcome::ok, accepted.message);
      });
}

// The add-ons of @written have fewer unwritten changes now; those with none
// left are read from the store again.
void
Changes::forget (const std::vector<Accepted> &written)
{
  for (const auto &accepted : written)
    {
      const auto it = overlay_.find (accepted.change.name);
      // An entry whose count goes from 2 to 1 stays, so admit still sees the state its later
      // change leads to.
      if (it != overlay_.end () && --it->second.count == 0)
        overlay_.erase (it);
    }
}

void
Changes::write_done (Expected<void> committed)
{
  write_busy_ = false;
  std::vector<Accepted> done = std::move (in_flight_);
  in_flight_.clear ();

  if (committed)
    forget (done); // answered in the writer thread already
  else if (store_.gone ())
    {
      CharsPtr reason (g_utf8_make_valid (committed.error ().message ().c_str (), -1));
      gone_ = reason.get ();
      std::vector<Accepted> refused = std::move (waiting_);
      waiting_.clear ();
      overlay_.clear ();
      bool cut = false;
      log::line (log::Priority::error,
                 printable (gone_.c_str (), 8192, cut) + "; refused "
                     + std::to_string (done.size () + refused.size ())
                     + (done.size () + refused.size () == 1 ? " change" : " changes"),
                 { { "ADDON_MANAGER_CHANGES", std::to_string (done.size () + refused.size ()) } });
      for (auto &accepted : done)
        refuse_gone (accepted.change);
      for (auto &accepted : refused)
        refuse_gone (accepted.change);
      if (on_gone)
        on_gone (gone_);
    }
  else
    {
      CharsPtr reason (g_utf8_make_valid (committed.error ().message ().c_str (), -1));
      log::line (log::Priority::error,
                 "cannot save the registry: " + clip (reason.get ()) + "; refused "
                     + std::to_string (done.size ()) + (done.size () == 1 ? " change" : " changes"),
                 { { "ADDON_MANAGER_CHANGES", std::to_string (done.size ()) } });
      const std::string message = std::string ("cannot save the registry: ") + reason.get () + "\n";
      for (auto &accepted : done)
        answer (accepted.change, Outcome::storage_failure, message);

      // Back to what is on disk; the changes that came in meanwhile are
      // judged again on that ground.
      overlay_.clear ();
      std::vector<Accepted> again = std::move (waiting_);
      waiting_.clear ();
      for (auto &accepted : again)
        admit (std::move (accepted.change));
    }

  start_write ();
  if (idle () && on_idle)
    on_idle ();
}

} // namespace managerd
