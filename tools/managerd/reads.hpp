// The answers to list and info, within bounds that a caller who does not
// read its replies cannot push.
//
// A message bus counts every message the service sent and the bus has not
// yet delivered against the service's own connection, and once that is
// over its limit (dbus-daemon's max_incoming_bytes, 127 MiB by default) it
// stops reading from the service: replies that pile up at one caller who
// never reads stall the answers to everybody. GIO meanwhile keeps whatever
// the service sends in memory, without bound. Hence two bounds:
//
// - per connection: while more than output_backlog_bytes of replies sent on
//   it may still wait in GIO's output (a g_dbus_connection_flush that covers
//   them has not completed), the list and info calls that come on it are
//   held, in order, and answered once the output has drained. The calls are
//   taken; only their answers wait. This bounds the service's memory, for
//   root's calls too.
//   A flush costs a round trip through GIO's worker thread, more than a
//   small reply itself: one starts once flush_after_bytes are counted on a
//   connection (at once for a reply that large). The count only grows in
//   between, so the bound holds all the same: what waits in GIO's output
//   is never more than what is counted.
// - per user on a message bus: each uid may have reply_budget_bytes of list
//   and info replies in a window of reply_budget_seconds; a call beyond
//   gets org.freedesktop.DBus.Error.LimitsExceeded, and the log says so once
//   per user and window. This keeps what one user can leave undelivered at
//   the bus well below the bus's limit, whatever number of connections it
//   opens. Peer-to-peer connections have no bus between them and the
//   service: their own output bound is enough.
#pragma once

#include "base.hpp"
#include "states.hpp"
#include "store.hpp"

#include <gio/gio.h>

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace managerd {

// The replies of one connection that may wait in GIO's output before list
// and info calls on it are held.
inline constexpr std::size_t output_backlog_bytes = std::size_t (4) << 20;
// The replies counted on a connection before a flush is started to see
// them written.
inline constexpr std::size_t flush_after_bytes = std::size_t (64) << 10;
// What one user may have of list and info replies on a message bus in one
// window: a quarter of dbus-daemon's default max_incoming_bytes.
inline constexpr std::size_t reply_budget_bytes = std::size_t (32) << 20;
inline constexpr int reply_budget_seconds = 60;
// At most this many questions to the bus about a caller's uid at once; the
// bus allows the service 128 pending replies in all (max_replies_per_connection).
inline constexpr unsigned max_uid_lookups = 8;

// What list and info answer, read from @store: the add-ons of the
// selection that @command names, in at most @limit bytes of text, and the
// state of the add-on that @command names.
Answer answer_list (Store &store, const std::string &command, std::size_t limit = list_limit);
Answer answer_info (Store &store, const std::string &command);

// The answer to a call that found the registry unreadable, said in the
// log too.
Answer read_failure (const Error &error);

class Reads
{
public:
  // The answer to @query with @argument.
  using Responder = std::function<addon_manager::Reply (Query query, const std::string &argument)>;

  explicit Reads (Responder respond);
  ~Reads ();
  Reads (const Reads &) = delete;
  Reads &operator= (const Reads &) = delete;

  // Answers @call now or once the bounds allow it.
  void take (addon_manager::Call call, Query query, std::string argument);

private:
  struct Read
  {
    addon_manager::Call call;
    Query query;
    std::string argument;
    std::optional<uid_t> uid; // on a message bus, once known
  };

  // What has been sent on a connection and not yet seen written.
  struct Output
  {
    addon_manager::ObjectPtr<GDBusConnection> connection;
    std::size_t unflushed = 0; // bytes of replies sent since the last completed flush began
    std::size_t flushing = 0;  // the part of them the running flush covers
    bool flush_running = false;
    std::deque<Read> held;
    gulong closed_handler = 0; // forgets the count once the connection closes

    Output () = default;
    Output (const Output &) = delete;
    Output &operator= (const Output &) = delete;
    ~Output ()
    {
      if (closed_handler != 0)
        g_signal_handler_disconnect (connection.get (), closed_handler);
    }
  };

  struct Budget
  {
    gint64 window_start = 0; // monotonic µs
    std::size_t spent = 0;
    bool logged = false;
  };

  struct Caller
  {
    uid_t uid = 0;
    gint64 last_used = 0;
  };

  // Calls of one sender whose uid is being asked for.
  struct Waiting
  {
    addon_manager::ObjectPtr<GDBusConnection> connection;
    std::deque<Read> reads;
    bool asked = false;
  };

  // What GIO's callbacks hold: the Reads, or nullptr once it is gone.
  using Anchor = std::shared_ptr<Reads *>;

  void identified (Read read, GDBusConnection *connection);
  void answer (Read read, Output &output);
  bool over_budget (Read &read);
  void flush (Output &output);
  void ask_next ();
  void forget_callers (gint64 now);

  static void on_flushed (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_closed (GDBusConnection *connection, gboolean remote, GError *error, gpointer data) noexcept;
  static void on_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept;

  Responder respond_;
  Anchor anchor_;
  std::map<GDBusConnection *, Output> outputs_;
  std::map<uid_t, Budget> budgets_;
  std::map<std::string, Caller> callers_;
  std::map<std::string, Waiting> waiting_;
  std::deque<std::string> to_ask_;
  unsigned asking_ = 0;
};

} // namespace managerd
