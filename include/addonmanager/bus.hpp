/**
 * @file
 * @brief Connections and bus names of the C++ API.
 *
 * Part of addonmanager.hpp, which is the header to include: Connection,
 * the owner of a GDBusConnection to a message bus or to a peer, and
 * NameOwner, which owns a well-known bus name for as long as it lives and
 * tells C++ callables when the name is had and when it is lost.
 */
// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/expected.hpp"
#include "addonmanager/pending.hpp"
#include "addonmanager/base.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace addon_manager {

inline namespace v1 {

// ---------------------------------------------------------------------------
// Connections.

/**
 * @brief Owns one reference on a GDBusConnection.
 *
 * Move-only; the reference is dropped when the owner goes. A connection
 * of its own (for_address(), peer()) is closed when its last reference
 * goes; GIO's shared connections of session() and system() stay open for
 * the process.
 *
 * It is the owner that Proxy and Skeleton are too, so it has:
 * - `GDBusConnection *get () const`: the connection, borrowed; nullptr
 *   when empty;
 * - `explicit operator bool () const`: whether a connection is owned;
 * - `GDBusConnection *release ()`: gives the reference to the caller, who
 *   must drop it, and leaves the owner empty;
 * - `void reset ()`: drops the reference held, if any.
 *
 * @code
 * auto bus = addon_manager::Connection::session ();
 * if (!bus)
 *   return fail (bus.error ());
 * service.export_on (bus->get (), "/com/trel/AddonManager");
 * @endcode
 *
 * A peer-to-peer server hands each new connection to its
 * "new-connection" handler; keep it with ref():
 *
 * @code
 * g_signal_connect (server, "new-connection", G_CALLBACK (+[] (GDBusServer *, GDBusConnection *c, gpointer
 * data) { static_cast<std::vector<addon_manager::Connection> *> (data)->push_back
 * (addon_manager::Connection::ref (c)); return TRUE;
 * }), &peers);
 * @endcode
 */
class Connection : public detail::ObjectOwner<GDBusConnection>
{
public:
  /** @brief Owns nothing. */
  Connection () noexcept = default;

  /** @brief Takes over a reference the caller owns, e.g. from g_dbus_connection_new_sync(). */
  [[nodiscard]] static Connection adopt (GDBusConnection *connection) noexcept
  {
    return Connection (connection);
  }

  /**
   * @brief Takes a new reference on @p connection, which stays the
   * caller's too: for a connection borrowed from a signal, such as a
   * GDBusServer's "new-connection".
   */
  [[nodiscard]] static Connection ref (GDBusConnection *connection) noexcept
  {
    return Connection (static_cast<GDBusConnection *> (g_object_ref (connection)));
  }

  /**
   * @brief GIO's shared connection to the message bus of @p bus_type,
   * made on first use; blocks until it is.
   */
  [[nodiscard]] static Expected<Connection> for_bus (GBusType bus_type, GCancellable *cancellable = nullptr)
  {
    GError *error = nullptr;
    GDBusConnection *connection = g_bus_get_sync (bus_type, cancellable, &error);
    if (!connection)
      return Unexpected (Error::take (error, "g_bus_get_sync"));
    return Connection (connection);
  }

  /** @brief GIO's shared connection to the session bus; see for_bus(). */
  [[nodiscard]] static Expected<Connection> session (GCancellable *cancellable = nullptr)
  {
    return for_bus (G_BUS_TYPE_SESSION, cancellable);
  }

  /** @brief GIO's shared connection to the system bus; see for_bus(). */
  [[nodiscard]] static Expected<Connection> system (GCancellable *cancellable = nullptr)
  {
    return for_bus (G_BUS_TYPE_SYSTEM, cancellable);
  }

  /**
   * @brief A connection of its own to the message bus at @p address (a
   * D-Bus address such as "unix:path=/run/bus"), registered with the bus
   * before it is returned.
   */
  [[nodiscard]] static Expected<Connection> for_address (CString address, GCancellable *cancellable = nullptr)
  {
    return connect (address, cancellable,
                    GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION));
  }

  /**
   * @brief A peer-to-peer connection to the server at @p address (no
   * message bus: calls there carry no bus name), authenticated as its
   * client.
   */
  [[nodiscard]] static Expected<Connection> peer (CString address, GCancellable *cancellable = nullptr)
  {
    return connect (address, cancellable, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT);
  }

  // get(), release(), reset() and operator bool come from the owner.

  /** @brief The connection's unique bus name, or nullptr (peer to peer, or empty). */
  const char *unique_name () const noexcept
  {
    return get () ? g_dbus_connection_get_unique_name (get ()) : nullptr;
  }

  /** @brief Whether the connection is closed; an empty owner counts as closed. */
  bool closed () const noexcept { return !get () || g_dbus_connection_is_closed (get ()); }

  /**
   * @brief Closes the connection's stream, blocking until it is closed;
   * one that GIO already counts as closed fails with G_IO_ERROR_CLOSED.
   *
   * GIO marks the connection closed from its worker thread a moment
   * after the stream is: closed() may still be false when this returns.
   * The connection's "closed" signal, emitted in the thread-default main
   * context that was current when it was made, says when it is.
   */
  [[nodiscard]] Expected<void> close (GCancellable *cancellable = nullptr) const
  {
    if (!get ())
      return Unexpected (Error::unreported ("g_dbus_connection_close_sync"));
    GError *error = nullptr;
    if (!g_dbus_connection_close_sync (get (), cancellable, &error))
      return Unexpected (Error::take (error, "g_dbus_connection_close_sync"));
    return {};
  }

private:
  explicit Connection (GDBusConnection *adopted) noexcept : ObjectOwner (adopted) {}

  static Expected<Connection> connect (CString address, GCancellable *cancellable, GDBusConnectionFlags flags)
  {
    GError *error = nullptr;
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync (address.c_str (), flags, nullptr, cancellable, &error);
    if (!connection)
      return Unexpected (Error::take (error, "g_dbus_connection_new_for_address_sync"));
    return Connection (connection);
  }
};

// ---------------------------------------------------------------------------
// Bus names.

namespace detail {

// Calls @fn with what it takes of (connection, name, why): all three (a
// lost callable only), the first two, or nothing.
template <typename Fn>
void
call_name_callable (Fn &fn, GDBusConnection *connection, const gchar *name, const Error *why)
{
  if constexpr (std::is_invocable_v<Fn &, GDBusConnection *, const std::string &, const Error *>)
    fn (connection, std::string (name ? name : ""), why);
  else if constexpr (std::is_invocable_v<Fn &, GDBusConnection *, const std::string &>)
    fn (connection, std::string (name ? name : ""));
  else
    fn ();
}

template <typename Fn>
inline constexpr bool is_name_callable =
    std::is_invocable_v<Fn &, GDBusConnection *, const std::string &> || std::is_invocable_v<Fn &>;

template <typename Fn>
inline constexpr bool is_lost_callable =
    is_name_callable<Fn> || std::is_invocable_v<Fn &, GDBusConnection *, const std::string &, const Error *>;

// A callable that does nothing: the bus-acquired callable of the
// connection form, where the connection is there already.
struct Nothing
{
  void operator() () const noexcept {}
};

} // namespace detail

/**
 * @brief Owns a well-known name on a message bus for as long as it lives.
 *
 * The owner asks the bus for the name (g_bus_own_name_on_connection()) and
 * gives it up when it goes or on reset(). C++ callables, lambdas with
 * captures as any other, hear how it went:
 *
 *   - @p bus_acquired (the bus form only) when the connection to the bus
 *     is made, before the name is asked for: export the objects there,
 *     so that whoever sees the name finds them;
 *   - @p acquired when the name is had;
 *   - @p lost when the bus cannot be reached, when the name cannot be had
 *     (also on a peer-to-peer connection, which has no bus to ask), when
 *     another connection takes it (with
 *     G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT given here and
 *     G_BUS_NAME_OWNER_FLAGS_REPLACE there), or when the connection
 *     closes.
 *
 * Each callable takes either nothing or `(GDBusConnection *connection,
 * const std::string &name)`; @p lost may also take `(GDBusConnection *,
 * const std::string &, const Error *why)`. The connection is nullptr in
 * @p lost when there is none (the bus could not be reached, or closed);
 * `why` is GIO's error when the bus could not be reached, which
 * g_bus_own_name() would not tell, and nullptr otherwise. The callables run
 * in the main context that was the thread-default one of the thread that
 * made the owner, from that context's loop, and never after the owner
 * went; a callable may reset or destroy the owner, and one that does so in
 * @p bus_acquired keeps the name from being asked for. Exceptions they
 * throw are logged and go no further.
 *
 * @code
 * auto name = addon_manager::NameOwner::own (
 *     G_BUS_TYPE_SESSION, "com.trel.AddonManager",
 *     [&] (GDBusConnection *bus, const std::string &) { (void) service.export_on (bus, path); },
 *     [&] { std::cerr << "serving\n"; },
 *     [&] (GDBusConnection *, const std::string &, const addon_manager::Error *why) {
 *       if (why)
 *         std::cerr << why->message () << "\n";
 *       runner.stop (1);
 *     });
 * @endcode
 *
 * Move-only; destroy it in the thread that made it.
 */
class [[nodiscard]] NameOwner
{
public:
  /** @brief Owns no name. */
  NameOwner () noexcept = default;

  /**
   * @brief Asks for @p name on @p connection, a message-bus connection.
   *
   * Export objects on @p connection before, so that whoever sees the name
   * finds them.
   *
   * @param connection the connection that is to own the name
   * @param name a well-known bus name
   * @param acquired runs when the name is had
   * @param lost runs when it cannot be had or is lost
   * @param flags how the name is asked for, as g_bus_own_name() takes them
   * @return the owner; the name is given up when it goes
   */
  template <typename Acquired, typename Lost>
  static NameOwner own (GDBusConnection *connection, CString name, Acquired &&acquired, Lost &&lost,
                        GBusNameOwnerFlags flags = G_BUS_NAME_OWNER_FLAGS_NONE)
  {
    using State = Callables<detail::Nothing, std::decay_t<Acquired>, std::decay_t<Lost>>;
    auto *state =
        new State{ {}, std::forward<Acquired> (acquired), std::forward<Lost> (lost), name.c_str (), flags, {},
                   {} };
    NameOwner owner (std::make_unique<Claim> ());
    if (!(g_dbus_connection_get_flags (connection) & G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION))
      {
        // Peer to peer there is no bus to ask: the name cannot be had, and
        // lost says so from the loop, as it would after the bus's answer.
        state->refused_connection.reset (static_cast<GDBusConnection *> (g_object_ref (connection)));
        owner.claim_->refusal.reset (g_idle_source_new ());
        g_source_set_callback (owner.claim_->refusal.get (), &State::on_refused, state, &State::destroy);
        g_source_attach (owner.claim_->refusal.get (), g_main_context_get_thread_default ());
      }
    else
      state->ask (connection, *owner.claim_);
    return owner;
  }

  /**
   * @brief Asks for @p name on the message bus of @p bus_type, through
   * GIO's shared connection to it (g_bus_get()), which is made on the way;
   * see the class comment.
   *
   * GIO ends the process when that connection closes, unless told not to
   * (g_dbus_connection_set_exit_on_close()): @p bus_acquired is the place
   * to tell it, when @p lost is to hear of it instead.
   *
   * @param bus_type the bus, such as G_BUS_TYPE_SESSION
   * @param name a well-known bus name
   * @param bus_acquired runs when the connection is made, before the name
   *   is asked for
   * @param acquired runs when the name is had
   * @param lost runs when the bus cannot be reached, or the name cannot be
   *   had or is lost
   * @param flags how the name is asked for, as g_bus_own_name() takes them
   * @return the owner; the name is given up when it goes
   */
  template <typename BusAcquired, typename Acquired, typename Lost>
  static NameOwner own (GBusType bus_type, CString name, BusAcquired &&bus_acquired, Acquired &&acquired,
                        Lost &&lost, GBusNameOwnerFlags flags = G_BUS_NAME_OWNER_FLAGS_NONE)
  {
    using State = Callables<std::decay_t<BusAcquired>, std::decay_t<Acquired>, std::decay_t<Lost>>;
    auto *state = new State{ std::forward<BusAcquired> (bus_acquired),
                             std::forward<Acquired> (acquired),
                             std::forward<Lost> (lost),
                             name.c_str (),
                             flags,
                             {},
                             {} };
    NameOwner owner (std::make_unique<Claim> ());
    owner.claim_->getting.reset (g_cancellable_new ());
    state->getting.reset (static_cast<GCancellable *> (g_object_ref (owner.claim_->getting.get ())));
    state->claim = owner.claim_.get ();
    g_bus_get (bus_type, state->getting.get (), &State::on_bus_got, state);
    return owner;
  }

  NameOwner (const NameOwner &) = delete;
  NameOwner &operator= (const NameOwner &) = delete;
  /** @brief Takes over @p other's name; @p other is left owning none. */
  NameOwner (NameOwner &&other) noexcept = default;
  /** @brief Gives up the name held, then takes over @p other's. */
  NameOwner &operator= (NameOwner &&other) noexcept = default;
  /** @brief Gives up the name; its callables run no more. */
  ~NameOwner () = default;

  /** @brief Gives up the name now, as the destructor does; the callables run no more. */
  void reset () noexcept { claim_.reset (); }

  /** @brief Whether a name is owned (or asked for, or the bus still being reached). */
  explicit operator bool () const noexcept { return claim_ != nullptr; }

  /**
   * @brief GIO's id of the ownership, as g_bus_own_name() returns it; 0
   * when none, also while the bus form still reaches its bus.
   */
  guint id () const noexcept { return claim_ ? claim_->id : 0; }

private:
  // What an owner holds on to, on the heap so that it stays put when the
  // owner moves: the bus form's callback sets the id.
  struct Claim
  {
    guint id = 0;
    ObjectPtr<GCancellable> getting;        // the bus form's g_bus_get
    Owned<GSource, g_source_unref> refusal; // peer to peer
    Claim () = default;
    Claim (const Claim &) = delete;
    Claim &operator= (const Claim &) = delete;
    ~Claim ()
    {
      if (id)
        g_bus_unown_name (id);
      if (getting)
        g_cancellable_cancel (getting.get ());
      if (refusal)
        g_source_destroy (refusal.get ());
    }
  };

  explicit NameOwner (std::unique_ptr<Claim> claim) noexcept : claim_ (std::move (claim)) {}

  template <typename BusAcquired, typename Acquired, typename Lost>
  struct Callables
  {
    static_assert (detail::is_name_callable<BusAcquired>,
                   "bus_acquired takes nothing or (GDBusConnection *, const std::string &)");
    static_assert (detail::is_name_callable<Acquired>,
                   "acquired takes nothing or (GDBusConnection *, const std::string &)");
    static_assert (detail::is_lost_callable<Lost>, "lost takes nothing, (GDBusConnection *, const "
                                                   "std::string &) or those and const Error *");

    BusAcquired bus_acquired;
    Acquired acquired;
    Lost lost;
    std::string name;
    GBusNameOwnerFlags flags;
    // What lost gets when the connection has no bus.
    ObjectPtr<GDBusConnection> refused_connection;
    // The bus form while it reaches the bus: cancelled when the owner goes.
    ObjectPtr<GCancellable> getting;
    Claim *claim = nullptr;

    // Asks GIO for the name on @connection; GIO owns the callables from
    // now on.
    void ask (GDBusConnection *connection, Claim &to) noexcept
    {
      to.id = g_bus_own_name_on_connection (connection, name.c_str (), flags, &on_acquired, &on_lost, this,
                                            &destroy);
    }

    static void on_bus_got (GObject *, GAsyncResult *result, gpointer data) noexcept
    {
      std::unique_ptr<Callables> self (static_cast<Callables *> (data));
      GError *raw = nullptr;
      ObjectPtr<GDBusConnection> connection (g_bus_get_finish (result, &raw));
      ErrorPtr error (raw);
      // An owner that went (or was reset) cancelled the getting: nobody
      // hears of it, whatever came.
      if (g_cancellable_is_cancelled (self->getting.get ()))
        return;
      if (!connection)
        {
          const Error why (error.get ());
          detail::shield ("a name's lost callable", [&] {
            detail::call_name_callable (self->lost, nullptr, self->name.c_str (), &why);
          });
          return;
        }
      detail::shield ("a name's bus-acquired callable", [&] {
        detail::call_name_callable (self->bus_acquired, connection.get (), self->name.c_str (), nullptr);
      });
      if (g_cancellable_is_cancelled (self->getting.get ()))
        return;
      Claim &claim = *self->claim;
      claim.getting.reset ();
      self->getting.reset ();
      self.release ()->ask (connection.get (), claim);
    }

    static gboolean on_refused (gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      on_lost (self->refused_connection.get (), self->name.c_str (), data);
      return G_SOURCE_REMOVE;
    }

    static void on_acquired (GDBusConnection *connection, const gchar *name, gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      detail::shield ("a name's acquired callable",
                      [&] { detail::call_name_callable (self->acquired, connection, name, nullptr); });
    }

    static void on_lost (GDBusConnection *connection, const gchar *name, gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      detail::shield ("a name's lost callable",
                      [&] { detail::call_name_callable (self->lost, connection, name, nullptr); });
    }

    static void destroy (gpointer data) noexcept { delete static_cast<Callables *> (data); }
  };

  std::unique_ptr<Claim> claim_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
