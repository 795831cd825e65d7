#include "listener.hpp"

#include "log.hpp"
#include "test-knobs.hpp"

#include <glib/gstdio.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace managerd {

namespace {

// The listen backlog: where connections wait while all places are taken.
constexpr int backlog = 128;
// Accept errors (out of file descriptors, mostly) are retried after this
// long, doubled on each further error up to the last.
constexpr int first_backoff_ms = 50;
constexpr int last_backoff_ms = 1000;
constexpr gint64 accept_warning_interval = 60 * G_TIME_SPAN_SECOND;

// The folder of @path must not let another user replace or remove the
// socket file: one that others can write (or that belongs to somebody else)
// is refused, unless it is sticky and belongs to root or to the service's
// user, as /tmp, where only the owner of a file can remove it; the name is
// then checked to be the service's own (clear_socket_path).
Expected<void>
check_folder (const std::string &path)
{
  CharsPtr folder (g_path_get_dirname (path.c_str ()));
  struct stat info
  {
  };
  if (stat (folder.get (), &info) != 0)
    return {}; // the bind says what is wrong
  const uid_t me = geteuid ();
  const bool owner_is_trusted = info.st_uid == me || info.st_uid == 0;
  const bool others_write = !owner_is_trusted || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!others_write || (owner_is_trusted && (info.st_mode & S_ISVTX) != 0))
    return {};
  return failure (std::string ("the folder ") + folder.get ()
                  + " can be written by other users, who could replace the socket; "
                    "listen in a folder of your own, such as $XDG_RUNTIME_DIR");
}

// A killed instance leaves its socket file behind, and binding to it then
// fails with "address in use" although nobody listens. So before listening
// on @path: nothing there, go on; a socket of another user is not ours to
// remove; a socket that refuses connections (ECONNREFUSED: nobody accepts on
// it) is dead and removed; a socket that takes a connection, or whose queue
// is full, has a listener, and anything that is not a socket is no leftover
// of ours: either stops the start-up and is left alone. Any other trouble is
// left to the bind to report. Two instances started on one path at the same
// moment are not guarded against.
Expected<void>
clear_socket_path (const std::string &path)
{
  struct stat info
  {
  };
  if (lstat (path.c_str (), &info) != 0)
    return {};
  if (!S_ISSOCK (info.st_mode))
    return failure (path + " exists and is not a socket; it is left alone: remove it, or listen elsewhere");
  if (info.st_uid != geteuid ())
    return failure (path + " is a socket of uid " + std::to_string (unsigned (info.st_uid))
                    + "; it is left alone: listen elsewhere");
  struct sockaddr_un address
  {
  };
  if (path.size () >= sizeof address.sun_path)
    return {};
  address.sun_family = AF_UNIX;
  std::memcpy (address.sun_path, path.c_str (), path.size () + 1);
  const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return {};
  const int connected = connect (fd, reinterpret_cast<const struct sockaddr *> (&address), sizeof address);
  const int saved = errno;
  close (fd);
  if (connected == 0 || saved == EAGAIN)
    return failure ("another instance is listening on " + path);
  if (saved != ECONNREFUSED)
    return {};
  if (g_unlink (path.c_str ()) != 0 && errno != ENOENT)
    return failure ("cannot remove " + path + ", a socket nobody listens on: " + g_strerror (errno));
  log::line (log::Priority::info, "removed " + path + ", a socket left behind by an instance that ended");
  return {};
}

// The file of a unix:path= or unix:dir= address (a new name in the folder).
Expected<std::string>
socket_file_of (const std::string &address)
{
  if (address.find (';') != std::string::npos)
    return failure ("give one address only");
  if (!g_str_has_prefix (address.c_str (), "unix:"))
    return failure ("not a unix: address");
  std::string file, folder;
  StrvPtr pairs (g_strsplit (address.c_str () + 5, ",", -1));
  for (gchar **pair = pairs.get (); *pair != nullptr; pair++)
    {
      const char *equals = std::strchr (*pair, '=');
      CharsPtr value (equals ? g_uri_unescape_string (equals + 1, nullptr) : nullptr);
      const std::string key (*pair, equals ? equals - *pair : std::strlen (*pair));
      if (!value || value.get ()[0] == '\0' || (key != "path" && key != "dir"))
        return failure ("it takes unix:path=FILE or unix:dir=FOLDER");
      (key == "path" ? file : folder) = value.get ();
    }
  if (file.empty () == folder.empty ())
    return failure ("it takes unix:path=FILE or unix:dir=FOLDER");
  if (file.empty ())
    {
      CharsPtr name (g_strdup_printf ("addon-managerd-%08x", g_random_int ()));
      CharsPtr joined (g_build_filename (folder.c_str (), name.get (), nullptr));
      file = joined.get ();
    }
  if (file.size () >= sizeof (sockaddr_un{}.sun_path))
    return failure ("the socket's path is longer than " + std::to_string (sizeof (sockaddr_un{}.sun_path) - 1)
                    + " bytes");
  return file;
}

// The time-out of authentication; the tests shorten or lengthen it
// through ADDON_MANAGER_TEST_TIMEOUTS (auth=MILLISECONDS).
int
auth_timeout_ms ()
{
  static const int value = test_knobs::timeout_ms ("auth", auth_timeout_seconds * 1000);
  return value;
}

} // namespace

Expected<std::unique_ptr<Listener>>
Listener::open (const std::string &address)
{
  const auto file = socket_file_of (address);
  if (!file)
    return failure_of (file);
  const std::string &path = *file;
  if (auto safe = check_folder (path); !safe)
    return failure_of (safe);
  if (auto cleared = clear_socket_path (path); !cleared)
    return failure_of (cleared);

  ErrorPtr error;
  ObjectPtr<GSocket> socket (
      g_socket_new (G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, out_ptr (error)));
  if (!socket)
    return failure (error.release ());
  // Linux gives the socket file the mode of the socket's inode, less the
  // umask: set before the bind, the file is never open to anybody else,
  // whatever the umask.
  if (fchmod (g_socket_get_fd (socket.get ()), S_IRUSR | S_IWUSR) != 0)
    return failure (std::string ("cannot set the socket's mode: ") + g_strerror (errno));
  ObjectPtr<GSocketAddress> socket_address (g_unix_socket_address_new (path.c_str ()));
  if (!g_socket_bind (socket.get (), socket_address.get (), FALSE, out_ptr (error)))
    return failure (error.release ());
  std::unique_ptr<Listener> listener (new Listener ());
  listener->path_ = path;
  struct stat info
  {
  };
  if (lstat (path.c_str (), &info) == 0)
    {
      listener->device_ = info.st_dev;
      listener->inode_ = info.st_ino;
      // A umask that takes the owner's bits away too leaves the file
      // unusable; its owner may still give them back.
      if ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        g_chmod (path.c_str (), S_IRUSR | S_IWUSR);
    }
  g_socket_set_listen_backlog (socket.get (), backlog);
  if (!g_socket_listen (socket.get (), out_ptr (error)))
    return failure (error.release ()); // the destructor removes the file
  if (auto served = listener->serve (socket.get (), path); !served)
    return failure_of (served);
  return listener;
}

Expected<std::unique_ptr<Listener>>
Listener::adopt (int fd)
{
  ErrorPtr error;
  ObjectPtr<GSocket> socket (g_socket_new_from_fd (fd, out_ptr (error)));
  if (!socket)
    {
      close (fd);
      return failure (error.release ());
    }
  struct sockaddr_un address
  {
  };
  socklen_t length = sizeof address;
  if (getsockname (fd, reinterpret_cast<struct sockaddr *> (&address), &length) != 0)
    return failure (std::string ("cannot read the socket's address: ") + g_strerror (errno));
  const std::size_t offset = offsetof (struct sockaddr_un, sun_path);
  const std::string path (address.sun_path, strnlen (address.sun_path, std::size_t (length) - offset));
  std::unique_ptr<Listener> listener (new Listener ());
  if (auto served = listener->serve (socket.get (), path); !served)
    return failure_of (served);
  return listener;
}

// Accepts on @socket, bound to @path and listening.
Expected<void>
Listener::serve (GSocket *socket, const std::string &path)
{
  ErrorPtr error;
  listener_.reset (g_socket_listener_new ());
  if (!g_socket_listener_add_socket (listener_.get (), socket, nullptr, out_ptr (error)))
    return failure (error.release ());
  CharsPtr escaped (g_dbus_address_escape_value (path.c_str ()));
  client_address_ = std::string ("unix:path=") + escaped.get ();
  guid_.reset (g_dbus_generate_guid ());
  observer_.reset (g_dbus_auth_observer_new ());
  g_signal_connect (observer_.get (), "allow-mechanism", G_CALLBACK (on_allow_mechanism), nullptr);
  g_signal_connect (observer_.get (), "authorize-authenticated-peer", G_CALLBACK (on_authorize_peer),
                    nullptr);
  return {};
}

Listener::~Listener ()
{
  stop ();
  // The authentications under way end soon once cancelled; their threads
  // must not call back into a listener that is gone.
  while (accepting_ || !pending_.empty ())
    g_main_context_iteration (nullptr, TRUE);
}

void
Listener::start (Accepted accepted)
{
  accepted_ = std::move (accepted);
  accept_next ();
}

void
Listener::stop ()
{
  if (stopped_)
    return;
  stopped_ = true;
  if (retry_id_ != 0)
    g_source_remove (retry_id_);
  retry_id_ = 0;
  if (accepting_)
    g_cancellable_cancel (accepting_.get ());
  for (auto place = pending_.begin (); place != pending_.end ();)
    {
      auto next = std::next (place);
      if (place->authenticating)
        g_cancellable_cancel (place->cancellable.get ());
      else
        drop (place);
      place = next;
    }
  if (listener_)
    g_socket_listener_close (listener_.get ());
  // Only the file this listener made: another may have taken the path over.
  struct stat info
  {
  };
  if (!path_.empty () && lstat (path_.c_str (), &info) == 0 && info.st_dev == device_
      && info.st_ino == inode_)
    g_unlink (path_.c_str ());
}

// Takes the next connection from the backlog, if there is a place for it:
// a free one, or that of the oldest connection past its grace: silent for
// idle_grace_ms, or authenticating for auth_grace_ms. One that GIO
// authenticates is cancelled, and its end calls again.
void
Listener::accept_next ()
{
  if (stopped_ || accepting_ || retry_id_ != 0)
    return;
  if (pending_.size () >= max_authenticating)
    {
      const gint64 now = g_get_monotonic_time ();
      gint64 wait_ms = G_MAXINT64;
      auto place = pending_.begin ();
      for (; place != pending_.end (); ++place)
        {
          if (place->giving_up)
            continue;
          const gint64 age_ms = (now - place->accepted_at) / 1000;
          const gint64 grace_ms = place->authenticating ? auth_grace_ms : idle_grace_ms;
          if (age_ms >= grace_ms)
            break;
          wait_ms = std::min (wait_ms, grace_ms - age_ms);
        }
      if (place == pending_.end ())
        {
          if (wait_ms != G_MAXINT64)
            retry_id_ = g_timeout_add (guint (wait_ms), on_retry, this);
          return; // or the end of an authentication calls again
        }
      if (place->authenticating)
        {
          place->giving_up = true;
          g_cancellable_cancel (place->cancellable.get ());
          return;
        }
      drop (place);
    }
  accepting_.reset (g_cancellable_new ());
  g_socket_listener_accept_async (listener_.get (), accepting_.get (), on_accepted, this);
}

gboolean
Listener::on_retry (gpointer self) noexcept
{
  auto *listener = static_cast<Listener *> (self);
  listener->retry_id_ = 0;
  listener->accept_next ();
  return G_SOURCE_REMOVE;
}

void
Listener::on_accepted (GObject *, GAsyncResult *result, gpointer self) noexcept
{
  auto *listener = static_cast<Listener *> (self);
  ErrorPtr error;
  ObjectPtr<GSocketConnection> stream (
      g_socket_listener_accept_finish (listener->listener_.get (), result, nullptr, out_ptr (error)));
  listener->accepting_.reset ();
  if (listener->stopped_)
    return;
  if (!stream)
    {
      // Out of file descriptors, mostly: the connection stays in the
      // backlog, and trying again at once would only fail again.
      // It is said once a minute at most: while descriptors are short, one
      // that is freed for a moment lets a single accept through, and the
      // errors after it are the same shortage to whoever reads the log.
      const gint64 now = g_get_monotonic_time ();
      if (listener->warned_at_ == 0 || now - listener->warned_at_ >= accept_warning_interval)
        {
          log::line (log::Priority::warning, std::string ("cannot accept connections: ") + error->message
                                                 + "; trying again, less and less often");
          listener->warned_at_ = now;
        }
      if (listener->backoff_ms_ == 0)
        listener->backoff_ms_ = first_backoff_ms;
      else
        listener->backoff_ms_ = std::min (listener->backoff_ms_ * 2, last_backoff_ms);
      listener->retry_id_ = g_timeout_add (guint (listener->backoff_ms_), on_retry, listener);
      return;
    }
  listener->backoff_ms_ = 0;

  auto &pending = listener->pending_.emplace_back ();
  pending.owner = listener;
  pending.stream = std::move (stream);
  pending.cancellable.reset (g_cancellable_new ());
  pending.accepted_at = g_get_monotonic_time ();
  pending.timer = g_timeout_add (guint (auth_timeout_ms ()), on_expired, &pending);
  // GIO authenticates in a thread that blocks on the socket; until the
  // first bytes are there, the main loop watches for them instead.
  GSocket *socket = g_socket_connection_get_socket (pending.stream.get ());
  pending.first_bytes.reset (
      g_socket_create_source (socket, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr));
  g_source_set_callback (pending.first_bytes.get (), G_SOURCE_FUNC (on_first_bytes), &pending, nullptr);
  g_source_attach (pending.first_bytes.get (), nullptr);
  listener->accept_next ();
}

gboolean
Listener::on_first_bytes (GSocket *, GIOCondition, gpointer data) noexcept
{
  auto &pending = *static_cast<Pending *> (data);
  g_source_destroy (pending.first_bytes.get ());
  pending.first_bytes.reset ();
  pending.owner->authenticate (pending);
  return G_SOURCE_REMOVE;
}

// What an authentication's thread works with, and what it found.
struct Listener::Job
{
  Pending *pending;
  ObjectPtr<GIOStream> stream;
  ObjectPtr<GCancellable> cancellable;
  ObjectPtr<GDBusAuthObserver> observer;
  std::string guid;
  GDBusConnection *connection = nullptr; // owned, once made
};

// Each authentication runs in a thread of its own (there are at most
// max_authenticating), not in GIO's shared pool: there, the threads that
// slow peers block would keep a quick one waiting its turn, and the time
// it waited would count against it as slowness.
void
Listener::authenticate (Pending &pending)
{
  pending.authenticating = true;
  auto *job = new Job{ &pending, ObjectPtr<GIOStream> (G_IO_STREAM (g_object_ref (pending.stream.get ()))),
                       ObjectPtr<GCancellable> (G_CANCELLABLE (g_object_ref (pending.cancellable.get ()))),
                       ObjectPtr<GDBusAuthObserver> (G_DBUS_AUTH_OBSERVER (g_object_ref (observer_.get ()))),
                       guid_.get () };
  ErrorPtr error;
  GThread *thread = g_thread_try_new ("addon-managerd-auth", run_authentication, job, out_ptr (error));
  if (thread == nullptr)
    {
      log::line (log::Priority::warning, std::string ("cannot authenticate a peer: ") + error->message);
      job->connection = nullptr;
      g_idle_add (on_authenticated, job);
      return;
    }
  g_thread_unref (thread);
}

gpointer
Listener::run_authentication (gpointer data)
{
  auto *job = static_cast<Job *> (data);
  // Message processing waits until the service is exported on the
  // connection, so that no first call finds nothing there.
  job->connection =
      g_dbus_connection_new_sync (job->stream.get (), job->guid.c_str (),
                                  GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER
                                                        | G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
                                  job->observer.get (), job->cancellable.get (), nullptr);
  g_idle_add (on_authenticated, job);
  return nullptr;
}

gboolean
Listener::on_authenticated (gpointer data) noexcept
{
  std::unique_ptr<Job> job (static_cast<Job *> (data));
  auto &pending = *job->pending;
  Listener *listener = pending.owner;
  ObjectPtr<GDBusConnection> connection (job->connection);
  // GIO is done with the stream; without a connection it is closed here.
  pending.authenticating = connection != nullptr;
  listener->drop (listener->place_of (&pending));
  if (connection && !listener->stopped_ && listener->accepted_)
    {
      listener->accepted_ (connection.get ());
      g_dbus_connection_start_message_processing (connection.get ());
    }
  else if (connection)
    g_dbus_connection_close (connection.get (), nullptr, nullptr, nullptr);
  listener->accept_next ();
  return G_SOURCE_REMOVE;
}

gboolean
Listener::on_expired (gpointer data) noexcept
{
  auto &pending = *static_cast<Pending *> (data);
  pending.timer = 0;
  if (pending.authenticating)
    g_cancellable_cancel (pending.cancellable.get ()); // on_authenticated drops it
  else
    {
      Listener *listener = pending.owner;
      listener->drop (listener->place_of (&pending));
      listener->accept_next ();
    }
  return G_SOURCE_REMOVE;
}

Listener::Place
Listener::place_of (const Pending *pending)
{
  for (auto place = pending_.begin (); place != pending_.end (); ++place)
    if (&*place == pending)
      return place;
  return pending_.end ();
}

// Forgets a connection that has not authenticated (yet), closing it unless
// GIO has taken it over.
void
Listener::drop (Place place)
{
  if (place == pending_.end ())
    return;
  if (place->timer != 0)
    g_source_remove (place->timer);
  if (place->first_bytes)
    g_source_destroy (place->first_bytes.get ());
  if (!place->authenticating)
    g_io_stream_close (G_IO_STREAM (place->stream.get ()), nullptr, nullptr);
  pending_.erase (place);
}

gboolean
Listener::on_allow_mechanism (GDBusAuthObserver *, const gchar *mechanism, gpointer) noexcept
{
  return g_strcmp0 (mechanism, "EXTERNAL") == 0;
}

gboolean
Listener::on_authorize_peer (GDBusAuthObserver *, GIOStream *, GCredentials *credentials, gpointer) noexcept
{
  if (credentials == nullptr)
    {
      log::line (log::Priority::notice, "refused a peer without credentials");
      return FALSE;
    }
  ErrorPtr error;
  const uid_t uid = g_credentials_get_unix_user (credentials, out_ptr (error));
  if (error)
    {
      log::line (log::Priority::notice, std::string ("refused a peer: ") + error->message);
      return FALSE;
    }
  if (uid != getuid ())
    {
      const std::string number = std::to_string (uid);
      log::line (log::Priority::notice, "refused a peer of uid " + number,
                 { { "ADDON_MANAGER_UID", number } });
      return FALSE;
    }
  return TRUE;
}

} // namespace managerd
