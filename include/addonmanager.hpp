/* addonmanager.hpp: a C++20 API over libaddonmanager, header-only.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Everything here is inline and calls the C functions of addonmanager.h;
 * the library itself exports nothing for it. It needs GLib's main loop like
 * the C API does: async results, resumed coroutines and incoming calls
 * arrive in the thread-default main context of the thread that started
 * the call or exported the service, as GIO arranges; each header says so
 * of its callables.
 *
 *   Client side:   Client::create(...) then client.install("name"), which
 *                  gives an Expected<Reply>: the reply, or the Error;
 *                  client.install("name", 5s) with a time-out, and
 *                  co_await client.install_async("name") in a coroutine.
 *   Service side:  Service service; service.on_install(handler);
 *                  service.export_on(connection, "/com/trel/AddonManager");
 *                  NameOwner::own(connection, name, acquired, lost).
 *   No loop yet:   Runner runner; runner.run(), until SIGTERM.
 *
 * Exceptions thrown by handlers and callbacks stop at the C boundary: a
 * handler's exception becomes an org.freedesktop.DBus.Error.Failed reply
 * that carries its what() text. The header also builds without exceptions
 * (-fno-exceptions); Expected::value() on an error then aborts.
 *
 * This is the header to include. Its parts, in addonmanager/:
 *
 *   owners.hpp     RAII owners of GLib resources
 *   base.hpp       string arguments, and the owner of an AddonManager object
 *   expected.hpp   Error, Expected, Unexpected, BadExpectedAccess
 *   methods.hpp    the methods as one table: string_methods, formats_method
 *   pending.hpp    CallOptions, CancelToken, PendingCall (co_await a call)
 *   client.hpp     Proxy and Client
 *   service.hpp    Skeleton, Call, FormatsCall and Service
 *   bus.hpp        Connection and NameOwner
 *   loop.hpp       Runner, a main loop until stop() or a signal
 */
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager.h"
#include "addonmanager/owners.hpp"
#include "addonmanager/base.hpp"
#include "addonmanager/expected.hpp"
#include "addonmanager/methods.hpp"
#include "addonmanager/pending.hpp"
#include "addonmanager/client.hpp"
#include "addonmanager/service.hpp"
#include "addonmanager/bus.hpp"
#include "addonmanager/loop.hpp"

#endif // C++20
