#include "changes.hpp"

#include "addonmanager/owners.hpp"

namespace managerd {

Changes::Changes (Store &store, Registry registry)
    : store_ (store), committed_ (registry), current_ (std::move (registry))
{
}

void
Changes::submit (ChangeCall change)
{
  admit (std::move (change));
  start_write ();
}

void
Changes::admit (ChangeCall change)
{
  Verdict verdict = judge (change.change, change.name, lookup (current_, change.name));
  if (verdict.outcome != Outcome::ok)
    {
      change.call.reply (int (verdict.outcome), verdict.message);
      return;
    }
  put (current_, change.name, verdict.next);
  waiting_.push_back (Accepted{ std::move (change), std::move (verdict.message) });
}

void
Changes::start_write ()
{
  if (write_busy_ || waiting_.empty ())
    return;
  in_flight_ = std::move (waiting_);
  waiting_.clear ();
  writing_ = current_;
  write_busy_ = true;
  save_in_thread (store_, writing_, [this] (const GError *error) { write_done (error); });
}

void
Changes::write_done (const GError *error)
{
  write_busy_ = false;
  std::vector<Accepted> done = std::move (in_flight_);
  in_flight_.clear ();

  if (error == nullptr)
    {
      committed_ = std::move (writing_);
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
      current_ = committed_;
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
