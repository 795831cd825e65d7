// The listener of --listen: a socket file that only the service's user can
// open, in a folder nobody else can slip another file into, and new
// connections authenticated a bounded number at a time, each within a time
// limit, without a thread while they wait for their first bytes and in a
// thread of their own once they have sent them.
#pragma once

#include "base.hpp"

#include <gio/gio.h>

#include <sys/types.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

namespace managerd {

// A connection that has not authenticated this long after it was accepted
// is closed. Tests shorten it, or lengthen it to show that places are
// freed by the graces below and not by it, with ADDON_MANAGER_TEST_TIMEOUTS
// (auth=MILLISECONDS; tools/test-knobs.hpp).
inline constexpr int auth_timeout_seconds = 5;
// At most this many accepted connections wait for their first bytes or
// authenticate at once; more wait in the listen backlog.
inline constexpr unsigned max_authenticating = 64;
// With all places taken, a connection that has sent nothing for this long
// gives its place to the next one in the backlog, so that a flood of idle
// connections cannot keep everybody else out for a time-out each.
inline constexpr int idle_grace_ms = 100;
// With all places taken, a connection that has begun to authenticate and
// not finished this long after it was accepted gives its place too: one
// that trickles its bytes would otherwise hold it for the whole time-out.
// A client that answers as it reads authenticates within milliseconds.
inline constexpr int auth_grace_ms = 500;

class Listener
{
public:
  // Authenticated peers of the service's own user; message processing
  // starts when it returns.
  using Accepted = std::function<void (GDBusConnection *)>;

  // Binds and listens at @address (unix:path= or unix:dir=).
  static Expected<std::unique_ptr<Listener>> open (const std::string &address);
  // Serves @fd, a listening unix stream socket that systemd passed (see
  // activation.hpp), with the same rules; the socket's file is systemd's
  // and stays when the listener stops. Takes @fd, also on failure.
  static Expected<std::unique_ptr<Listener>> adopt (int fd);

  Listener (const Listener &) = delete;
  Listener &operator= (const Listener &) = delete;
  // Stops, then waits for the authentications it cancelled to end.
  ~Listener ();

  const std::string &client_address () const { return client_address_; }
  void start (Accepted accepted);
  // No new connections; the ones authenticating are dropped and the socket
  // file is removed.
  void stop ();

private:
  struct Pending
  {
    Listener *owner = nullptr;
    addon_manager::ObjectPtr<GSocketConnection> stream;
    addon_manager::ObjectPtr<GCancellable> cancellable;
    addon_manager::Owned<GSource, g_source_unref> first_bytes; // while it waits for them
    guint timer = 0;
    gint64 accepted_at = 0;
    bool authenticating = false; // handed to GIO
    bool giving_up = false;      // cancelled for its place, GIO not done yet
  };
  using Place = std::list<Pending>::iterator;

  Listener () = default;
  Expected<void> serve (GSocket *socket, const std::string &path);
  void accept_next ();
  void drop (Place place);
  void authenticate (Pending &pending);
  Place place_of (const Pending *pending);

  static void on_accepted (GObject *source, GAsyncResult *result, gpointer self) noexcept;
  static gboolean on_first_bytes (GSocket *socket, GIOCondition condition, gpointer pending) noexcept;
  struct Job;
  static gpointer run_authentication (gpointer job);
  static gboolean on_authenticated (gpointer job) noexcept;
  static gboolean on_expired (gpointer pending) noexcept;
  static gboolean on_retry (gpointer self) noexcept;
  static gboolean on_allow_mechanism (GDBusAuthObserver *observer, const gchar *mechanism,
                                      gpointer self) noexcept;
  static gboolean on_authorize_peer (GDBusAuthObserver *observer, GIOStream *stream,
                                     GCredentials *credentials, gpointer self) noexcept;

  std::string path_; // the socket file to remove on stop(); empty for systemd's
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string client_address_;
  addon_manager::CharsPtr guid_;
  addon_manager::ObjectPtr<GSocketListener> listener_;
  addon_manager::ObjectPtr<GDBusAuthObserver> observer_;
  addon_manager::ObjectPtr<GCancellable> accepting_; // while an accept is under way
  Accepted accepted_;
  std::list<Pending> pending_;
  guint retry_id_ = 0;
  int backoff_ms_ = 0;   // nonzero during a burst of accept errors
  gint64 warned_at_ = 0; // when an accept error was last logged
  bool stopped_ = false;
};

} // namespace managerd
