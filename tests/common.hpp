// The gtest side of the shared test support (support/support.hpp): the
// private message bus of each test program, the helpers of support.hpp
// reporting their failures to gtest, and the names of parameterised cases.
#pragma once

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Case parameters print as their name, not as bytes: gtest finds these by
// argument-dependent lookup.
namespace addon_manager {

inline void
PrintTo (const MethodRow &m, std::ostream *os)
{
  *os << m.name;
}

inline namespace v1 {

inline void
PrintTo (const StringMethodInfo &m, std::ostream *os)
{
  *os << m.name;
}

} // namespace v1

namespace support {

inline void
PrintTo (Transport transport, std::ostream *os)
{
  *os << transport_name (transport);
}

} // namespace support

} // namespace addon_manager

namespace addon_manager::test {

using support::bus_name;
using support::ExportedSkeleton;
using support::method_of;
using support::object_path;
using support::PeerEnd;
using support::PeerPair;
using support::ServiceThread;
using support::string_row;
using support::Transport;
using support::transport_name;

// ---------------------------------------------------------------------------
// The functions of each method, keyed by the library's method table.

using StartFn = void (*) (AddonManager *, const gchar *, GCancellable *, GAsyncReadyCallback, gpointer);
using FinishFn = gboolean (*) (AddonManager *, gint *, gchar **, GAsyncResult *, GError **);
using SyncFn = gboolean (*) (AddonManager *, const gchar *, gint *, gchar **, GCancellable *, GError **);
using CompleteFn = void (*) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *);

struct StringCalls
{
  Method key;
  StartFn start;
  FinishFn finish;
  SyncFn sync;
  CompleteFn complete;
};

// The seven methods that take one string and answer (is), in table order,
// written out: test-cxx-api holds the C++ API's own table
// (addon_manager::string_methods) against it. Other tests use that table.
inline constexpr std::array<StringCalls, 7> string_calls = { {
    { Method::install, addon_manager_call_install, addon_manager_call_install_finish,
      addon_manager_call_install_sync, addon_manager_complete_install },
    { Method::preinstall, addon_manager_call_preinstall, addon_manager_call_preinstall_finish,
      addon_manager_call_preinstall_sync, addon_manager_complete_preinstall },
    { Method::uninstall, addon_manager_call_uninstall, addon_manager_call_uninstall_finish,
      addon_manager_call_uninstall_sync, addon_manager_complete_uninstall },
    { Method::start, addon_manager_call_start, addon_manager_call_start_finish, addon_manager_call_start_sync,
      addon_manager_complete_start },
    { Method::stop, addon_manager_call_stop, addon_manager_call_stop_finish, addon_manager_call_stop_sync,
      addon_manager_complete_stop },
    { Method::list, addon_manager_call_list, addon_manager_call_list_finish, addon_manager_call_list_sync,
      addon_manager_complete_list },
    { Method::info, addon_manager_call_info, addon_manager_call_info_finish, addon_manager_call_info_sync,
      addon_manager_complete_info },
} };

constexpr bool
string_calls_follow_the_table ()
{
  for (std::size_t i = 0; i < string_calls.size (); i++)
    if (string_calls[i].key != methods[i].key || methods[i].reply != ReplyShape::value_stdout)
      return false;
  return methods[string_calls.size ()].key == Method::formats;
}
static_assert (string_calls_follow_the_table ());

// gtest names for parameterised cases: the D-Bus method name.
inline std::string
method_case_name (const ::testing::TestParamInfo<MethodRow> &info)
{
  return info.param.name;
}

inline std::string
string_case_name (const ::testing::TestParamInfo<StringMethodInfo> &info)
{
  return info.param.name;
}

// ---------------------------------------------------------------------------
// Main-loop helpers.

// Iterates @context until @done holds, or fails the test after @seconds.
inline bool
run_until (const std::function<bool ()> &done, GMainContext *context = nullptr, guint seconds = 20)
{
  const bool held = support::iterate_until (done, context, seconds);
  EXPECT_TRUE (held) << "timed out after " << seconds << " s";
  return held;
}

// ---------------------------------------------------------------------------
// Connections.

// The private bus of this test program, started on first use and stopped
// at exit. It is the session bus for everything in the process, and for
// the foreign peers that tests spawn.
class PrivateBus : public ::testing::Environment
{
public:
  void SetUp () override { bus_ = std::make_unique<support::TestBus> (); }
  void TearDown () override { bus_.reset (); }

  static const char *address () { return g_getenv ("DBUS_SESSION_BUS_ADDRESS"); }

private:
  std::unique_ptr<support::TestBus> bus_;
};

// A new connection to the message bus at @address (the private bus unless
// given) of its own, not shared with GIO's session singleton, so each test
// can close it.
inline ObjectPtr<GDBusConnection>
connect_to_bus (const char *address = PrivateBus::address ())
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection = support::connect_to_address (address, out_ptr (error));
  EXPECT_TRUE (connection) << address << ": " << (error ? error->message : "");
  return connection;
}

// Two ends of a socketpair, authenticated as client and server with no
// message bus between them.
inline PeerPair
make_peer_pair ()
{
  ErrorPtr error;
  PeerPair pair = support::make_peer_pair (out_ptr (error));
  EXPECT_FALSE (error) << error->message;
  return pair;
}

// @end of a peer-to-peer connection on @fd, whose other end is in another
// process.
inline ObjectPtr<GDBusConnection>
connect_peer_end (int fd, support::PeerEnd end)
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection = support::connect_peer_end (fd, end, out_ptr (error));
  EXPECT_TRUE (connection) << (error ? error->message : "");
  return connection;
}

// The service's connection and the client's on a transport. On the bus
// they are two connections of their own and the service is called by its
// unique name; peer to peer they are the two ends of a socketpair, and
// calls carry no destination. Both are closed before they go.
struct Link
{
  support::ClosedOnDrop service;
  support::ClosedOnDrop client;
  std::string destination;

  const char *dest () const { return destination.empty () ? nullptr : destination.c_str (); }
  bool connected () const { return service && client; }
};

inline Link
make_link (Transport transport)
{
  Link link;
  if (transport == Transport::bus)
    {
      link.service.reset (connect_to_bus ().release ());
      link.client.reset (connect_to_bus ().release ());
      if (link.service)
        link.destination = g_dbus_connection_get_unique_name (link.service.get ());
    }
  else
    {
      PeerPair pair = make_peer_pair ();
      link.service.reset (pair.server.release ());
      link.client.reset (pair.client.release ());
    }
  return link;
}

// Whether @skeleton was exported; a failure of the test, with GIO's
// reason, when not.
inline bool
expect_exported (const ExportedSkeleton &skeleton)
{
  EXPECT_TRUE (skeleton.exported ()) << (skeleton.error () ? skeleton.error ()->message : "not exported");
  return skeleton.exported ();
}

// Runs a command line (a foreign peer: gdbus, dbus-send, python3) with the
// private bus as its session bus. Returns its exit status; fills @out and
// @err when given.
inline int
run_command (const std::string &command_line, std::string *out = nullptr, std::string *err = nullptr)
{
  gchar *raw_out = nullptr;
  gchar *raw_err = nullptr;
  gint status = -1;
  ErrorPtr error;
  gboolean spawned =
      g_spawn_command_line_sync (command_line.c_str (), &raw_out, &raw_err, &status, out_ptr (error));
  CharsPtr owned_out (raw_out);
  CharsPtr owned_err (raw_err);
  EXPECT_TRUE (spawned) << command_line << ": " << (error ? error->message : "");
  if (out)
    *out = raw_out ? raw_out : "";
  if (err)
    *err = raw_err ? raw_err : "";
  if (!spawned)
    return -1;
  return g_spawn_check_wait_status (status, nullptr) ? 0
         : WIFEXITED (status)                        ? WEXITSTATUS (status)
                                                     : 128 + WTERMSIG (status);
}

} // namespace addon_manager::test
