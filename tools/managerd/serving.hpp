// The service on a message bus or to peer-to-peer clients: it turns calls
// into changes and commands, and runs until a signal or the loss of its bus.
#pragma once

#include "authorization.hpp"
#include "changes.hpp"
#include "config.hpp"
#include "folder.hpp"
#include "listener.hpp"
#include "reads.hpp"
#include "store.hpp"

#include "addonmanager.hpp"
#include "addonmanager/owners.hpp"

#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace managerd {

// Exit statuses of the process.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1; // start-up failure, bus name lost
inline constexpr int exit_usage = 64;  // bad command line

// How long an instance started with --replace waits for the one it
// replaces to let go of the state folder.
inline constexpr int hand_over_seconds = 30;

// The service. It holds the state folder's lock from before it opens the
// store until it exits; calls that come before the store is open (while an
// instance started with --replace waits for the one it replaces to finish)
// are held and answered once it is.
class Daemon
{
public:
  Daemon (Options options, addon_manager::Formats formats);
  Daemon (const Daemon &) = delete;
  Daemon &operator= (const Daemon &) = delete;

  // Serves until told to stop; the process's exit status.
  int run ();

private:
  struct Peer
  {
    addon_manager::Connection connection;
    gulong closed_id = 0;
  };

  // A call taken before the store was open.
  struct Held
  {
    addon_manager::Call call;
    std::variant<Change, Query> method;
    std::string argument;
  };

  bool open_store ();
  void wait_for_folder ();
  void take_change (addon_manager::Call call, Change change, const std::string &name);
  void take_read (addon_manager::Call call, Query query, const std::string &argument);
  addon_manager::Reply answer_list (const std::string &command);
  addon_manager::Reply answer_info (const std::string &command);
  bool serve_bus ();
  bool serve_peers ();
  void take_peer (GDBusConnection *connection);
  void shutdown (int status, const std::string &why = {});
  void finish_if_idle ();
  std::string bus_kind () const;

  void bus_acquired (GDBusConnection *connection);
  void name_acquired (const std::string &name);
  void name_lost (GDBusConnection *connection, const std::string &name, const addon_manager::Error *why);
  static void on_bus_closed (GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                             gpointer self) noexcept;
  static void on_peer_closed (GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                              gpointer self) noexcept;
  static gboolean on_lock_poll (gpointer self) noexcept;

  Options options_;
  addon_manager::Formats formats_;
  FolderLock lock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Changes> changes_; // once the store is open
  std::deque<Held> held_;
  Authorization authorization_;
  addon_manager::Service service_;
  Reads reads_; // after service_: the calls it holds go first
  addon_manager::Runner runner_;

  bool quitting_ = false;
  int exit_status_ = exit_ok;

  bool name_owned_ = false;
  addon_manager::Connection bus_;
  addon_manager::NameOwner name_; // after bus_: given up first
  std::string bus_closed_why_;    // GIO's reason, once the bus has closed
  guint lock_poll_id_ = 0;
  gint64 lock_deadline_ = 0;

  std::unique_ptr<Listener> listener_;
  std::list<Peer> peers_;
};

} // namespace managerd
