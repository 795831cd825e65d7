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

// Calls @fn with what it takes of (connection, name): both, or nothing.
template <typename Fn>
void
call_name_callable (Fn &fn, GDBusConnection *connection, const gchar *name)
{
  if constexpr (std::is_invocable_v<Fn &, GDBusConnection *, const std::string &>)
    fn (connection, std::string (name ? name : ""));
  else
    fn ();
}

template <typename Fn>
inline constexpr bool is_name_callable =
    std::is_invocable_v<Fn &, GDBusConnection *, const std::string &> || std::is_invocable_v<Fn &>;

} // namespace detail

/**
 * @brief Owns a well-known name on a message bus for as long as it lives.
 *
 * The owner asks the bus for the name (g_bus_own_name_on_connection() or
 * g_bus_own_name()) and gives it up when it goes or on reset(). Two C++
 * callables, lambdas with captures as any other, hear how it went:
 *
 *   - @p acquired when the name is had;
 *   - @p lost when it cannot be had (also on a peer-to-peer connection,
 *     which has no bus to ask), when another connection takes it (with
 *     G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT given here and
 *     G_BUS_NAME_OWNER_FLAGS_REPLACE there), or when the connection
 *     closes.
 *
 * Each callable takes either nothing or `(GDBusConnection *connection,
 * const std::string &name)`; the connection is nullptr in @p lost when
 * there is none (the bus could not be reached, or closed). They run in
 * the main context that was the thread-default one of the thread that
 * made the owner, from that context's loop, and never after the owner
 * went. Exceptions they throw are logged and go no further.
 *
 * @code
 * auto name = addon_manager::NameOwner::own (
 *     bus->get (), "com.trel.AddonManager",
 *     [&] { std::cerr << "serving\n"; },
 *     [&] { runner.stop (1); });
 * @endcode
 *
 * Export objects before owning the name, so that whoever sees the name
 * finds them. Move-only; destroy it in the thread that made it.
 */
class [[nodiscard]] NameOwner
{
public:
  /** @brief Owns no name. */
  NameOwner () noexcept = default;

  /**
   * @brief Asks for @p name on @p connection, a message-bus connection.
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
    using State = Callables<std::decay_t<Acquired>, std::decay_t<Lost>>;
    auto *state = new State{ std::forward<Acquired> (acquired), std::forward<Lost> (lost), {}, {} };
    if (!(g_dbus_connection_get_flags (connection) & G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION))
      {
        // Peer to peer there is no bus to ask: the name cannot be had, and
        // lost says so from the loop, as it would after the bus's answer.
        state->refused_connection.reset (static_cast<GDBusConnection *> (g_object_ref (connection)));
        state->refused_name = name.c_str ();
        NameOwner owner;
        owner.refusal_.reset (g_idle_source_new ());
        g_source_set_callback (owner.refusal_.get (), &State::on_refused, state, &State::destroy);
        g_source_attach (owner.refusal_.get (), g_main_context_get_thread_default ());
        return owner;
      }
    return NameOwner (g_bus_own_name_on_connection (connection, name.c_str (), flags, &State::on_acquired,
                                                    &State::on_lost, state, &State::destroy));
  }

  /**
   * @brief Asks for @p name on the message bus of @p bus_type, through
   * GIO's shared connection to it, which GIO makes on the way; see the
   * connection form.
   */
  template <typename Acquired, typename Lost>
  static NameOwner own (GBusType bus_type, CString name, Acquired &&acquired, Lost &&lost,
                        GBusNameOwnerFlags flags = G_BUS_NAME_OWNER_FLAGS_NONE)
  {
    using State = Callables<std::decay_t<Acquired>, std::decay_t<Lost>>;
    auto *state = new State{ std::forward<Acquired> (acquired), std::forward<Lost> (lost), {}, {} };
    return NameOwner (g_bus_own_name (bus_type, name.c_str (), flags, nullptr, &State::on_acquired,
                                      &State::on_lost, state, &State::destroy));
  }

  NameOwner (const NameOwner &) = delete;
  NameOwner &operator= (const NameOwner &) = delete;
  /** @brief Takes over @p other's name; @p other is left owning none. */
  NameOwner (NameOwner &&other) noexcept
      : id_ (std::exchange (other.id_, 0)), refusal_ (std::move (other.refusal_))
  {
  }
  /** @brief Gives up the name held, then takes over @p other's. */
  NameOwner &operator= (NameOwner &&other) noexcept
  {
    if (this != &other)
      {
        reset ();
        id_ = std::exchange (other.id_, 0);
        refusal_ = std::move (other.refusal_);
      }
    return *this;
  }
  /** @brief Gives up the name; its callables run no more. */
  ~NameOwner () { reset (); }

  /** @brief Gives up the name now, as the destructor does; the callables run no more. */
  void reset () noexcept
  {
    if (id_)
      g_bus_unown_name (std::exchange (id_, 0));
    if (refusal_)
      {
        g_source_destroy (refusal_.get ());
        refusal_.reset ();
      }
  }

  /** @brief Whether a name is owned (or asked for). */
  explicit operator bool () const noexcept { return id_ != 0 || refusal_; }

  /** @brief GIO's id of the ownership, as g_bus_own_name() returns it; 0 when none. */
  guint id () const noexcept { return id_; }

private:
  explicit NameOwner (guint id) noexcept : id_ (id) {}

  template <typename Acquired, typename Lost>
  struct Callables
  {
    static_assert (detail::is_name_callable<Acquired>,
                   "acquired takes nothing or (GDBusConnection *, const std::string &)");
    static_assert (detail::is_name_callable<Lost>,
                   "lost takes nothing or (GDBusConnection *, const std::string &)");

    Acquired acquired;
    Lost lost;
    // What lost gets when the connection has no bus.
    ObjectPtr<GDBusConnection> refused_connection;
    std::string refused_name;

    static gboolean on_refused (gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      on_lost (self->refused_connection.get (), self->refused_name.c_str (), data);
      return G_SOURCE_REMOVE;
    }

    static void on_acquired (GDBusConnection *connection, const gchar *name, gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      detail::shield ("a name's acquired callable",
                      [&] { detail::call_name_callable (self->acquired, connection, name); });
    }

    static void on_lost (GDBusConnection *connection, const gchar *name, gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      detail::shield ("a name's lost callable",
                      [&] { detail::call_name_callable (self->lost, connection, name); });
    }

    static void destroy (gpointer data) noexcept { delete static_cast<Callables *> (data); }
  };

  guint id_ = 0;
  Owned<GSource, g_source_unref> refusal_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
