#include "changes.hpp"

#include "names.hpp"

#include "addonmanager/owners.hpp"

namespace managerd {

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
  std::optional<State> now;
  const auto unwritten = overlay_.find (change.name);
  if (unwritten != overlay_.end ())
    now = unwritten->second.state;
  else if (valid_name (change.name))
    {
      std::string problem;
      if (!store_.lookup (change.name, now, problem))
        {
          g_printerr ("addon-managerd: cannot read the registry: %s\n", problem.c_str ());
          change.call.reply (int (Outcome::storage_failure), "cannot read the registry: " + problem + "\n");
          return;
        }
    }

  Verdict verdict = judge (change.change, change.name, now);
  if (verdict.outcome != Outcome::ok)
    {
      change.call.reply (int (verdict.outcome), verdict.message);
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
  commit_in_thread (store_, std::move (edits), [this] (const GError *error) { write_done (error); });
}

// The add-ons of @written have fewer unwritten changes now; those with none
// left are read from the store again.
void
Changes::forget (const std::vector<Accepted> &written)
{
  for (const auto &accepted : written)
    {
      const auto it = overlay_.find (accepted.change.name);
      if (it != overlay_.end () && --it->second.count == 0)
        overlay_.erase (it);
    }
}

void
Changes::write_done (const GError *error)
{
  write_busy_ = false;
  std::vector<Accepted> done = std::move (in_flight_);
  in_flight_.clear ();

  if (error == nullptr)
    {
      forget (done);
      for (auto &accepted : done)
        accepted.change.call.reply (int (Outcome::ok), accepted.message);
    }
  else
    {
      addon_manager::CharsPtr reason (g_utf8_make_valid (error->message, -1));
      g_printerr ("addon-managerd: cannot save the registry: %s\n", reason.get ());
      const std::string message = std::string ("cannot save the registry: ") + reason.get () + "\n";
      for (auto &accepted : done)
        accepted.change.call.reply (int (Outcome::storage_failure), message);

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
