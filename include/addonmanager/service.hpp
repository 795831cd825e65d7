/**
 * @file
 * @brief The service side of the C++ API.
 *
 * Part of addonmanager.hpp, which is the header to include: Skeleton, the
 * owner of an AddonManagerSkeleton; BasicCall (Call, FormatsCall), one
 * incoming call with the duty to answer it once; and Service, which sends
 * each call to the handler of its method.
 */
// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/expected.hpp"
#include "addonmanager/methods.hpp"
#include "addonmanager/base.hpp"

#include <array>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace addon_manager {

inline namespace v1 {

// ---------------------------------------------------------------------------
// The owner of a skeleton.

/**
 * @brief Owns one reference on an AddonManagerSkeleton.
 *
 * Move-only; the reference is dropped when the owner goes away.
 *
 * From the owner it shares with Proxy and Connection it has:
 * - `AddonManager *get () const`: the object, borrowed; nullptr when empty;
 * - `explicit operator bool () const`: whether an object is owned;
 * - `AddonManager *release ()`: gives the reference to the caller, who must
 *   drop it, and leaves the owner empty;
 * - `void reset ()`: drops the reference held, if any.
 */
class Skeleton : public detail::ObjectOwner<AddonManager>
{
public:
  /** @brief Owns nothing. */
  Skeleton () noexcept = default;

  /** @brief A new skeleton, exported nowhere. */
  [[nodiscard]] static Skeleton create () { return Skeleton (addon_manager_skeleton_new ()); }

  /** @brief Takes over a reference the caller owns, e.g. from addon_manager_skeleton_new(). */
  [[nodiscard]] static Skeleton adopt (AddonManager *skeleton) noexcept { return Skeleton (skeleton); }

  /** @brief Takes a new reference on @p skeleton, which stays the caller's too. */
  [[nodiscard]] static Skeleton ref (AddonManager *skeleton) noexcept
  {
    return Skeleton (static_cast<AddonManager *> (g_object_ref (skeleton)));
  }

  /** @brief The skeleton as a GDBusInterfaceSkeleton, borrowed. */
  GDBusInterfaceSkeleton *interface_skeleton () const noexcept { return G_DBUS_INTERFACE_SKELETON (get ()); }

private:
  explicit Skeleton (AddonManager *adopted) noexcept : ObjectOwner (adopted) {}
};

// ---------------------------------------------------------------------------
// The service side: one incoming call.

namespace detail {

// The incoming call whose handler runs on this thread right now. A Call
// that unwinding destroys while it is still unanswered hands its duty back
// here instead of answering, so that the dispatcher can answer with the
// exception's own text.
class Dispatch
{
public:
  explicit Dispatch (GDBusMethodInvocation *invocation) noexcept
      : invocation_ (invocation), outer_ (current ())
  {
    current () = this;
  }
  Dispatch (const Dispatch &) = delete;
  Dispatch &operator= (const Dispatch &) = delete;
  ~Dispatch () { current () = outer_; }

  static Dispatch *&current () noexcept
  {
    thread_local Dispatch *dispatch = nullptr;
    return dispatch;
  }

  // Whether a call of @invocation, unanswered, may hand its duty back now.
  bool takes_back (GDBusMethodInvocation *invocation, int uncaught_before) noexcept
  {
    if (invocation != invocation_ || std::uncaught_exceptions () <= uncaught_before)
      return false;
    orphaned_ = true;
    return true;
  }

  // Called from the dispatcher's catch: answers if the duty came back.
  void fail (const char *what) noexcept
  {
    if (std::exchange (orphaned_, false))
      g_dbus_method_invocation_return_dbus_error (invocation_, failed_error_name, what);
  }

private:
  GDBusMethodInvocation *invocation_;
  Dispatch *outer_;
  bool orphaned_ = false;
};

// Runs @fn, the handler of @invocation. An exception that escapes it while
// the call is unanswered becomes the call's Failed reply with the
// exception's text; without exceptions the handler just runs.
template <typename Fn>
void
run_handler (GDBusMethodInvocation *invocation, Fn &&fn) noexcept
{
  Dispatch guard (invocation);
#if defined(__cpp_exceptions)
  try
    {
      std::forward<Fn> (fn) ();
    }
  catch (const std::exception &e)
    {
      guard.fail (e.what ());
    }
  catch (...)
    {
      guard.fail ("The handler threw an exception");
    }
#else
  std::forward<Fn> (fn) ();
#endif
}

} // namespace detail

/**
 * @brief One incoming call, with the duty to answer it exactly once: with reply()
 * or with fail(). Move-only. A call that goes away unanswered answers
 * org.freedesktop.DBus.Error.Failed, so no caller is left waiting. The
 * answer may be given from any thread, at once or later.
 *
 * R is Reply for the string methods (Call) and Formats for formats
 * (FormatsCall).
 */
template <typename R>
class [[nodiscard]] BasicCall
{
public:
  /** @brief The type of the answer. */
  using reply_type = R;

  /**
   * @brief Takes the duty to answer @p invocation, a call of @p method delivered by
   * @p object's "handle-" signal: a C handler may wrap its invocation so.
   * Keeps a reference on @p object until answered.
   */
  BasicCall (AddonManager *object, GDBusMethodInvocation *invocation,
             StringMethod method) noexcept requires std::is_same_v<R, Reply>
      : object_ (static_cast<AddonManager *> (g_object_ref (object))),
        invocation_ (invocation),
        method_ (method),
        uncaught_ (std::uncaught_exceptions ())
  {
  }

  /** @brief Takes the duty to answer @p invocation, a formats call delivered by @p object. */
  BasicCall (AddonManager *object,
             GDBusMethodInvocation *invocation) noexcept requires std::is_same_v<R, Formats>
      : object_ (static_cast<AddonManager *> (g_object_ref (object))),
        invocation_ (invocation),
        uncaught_ (std::uncaught_exceptions ())
  {
  }

  BasicCall (const BasicCall &) = delete;
  BasicCall &operator= (const BasicCall &) = delete;

  /** @brief Takes over @p other's duty; @p other is left answered. */
  BasicCall (BasicCall &&other) noexcept
      : object_ (std::move (other.object_)), invocation_ (std::exchange (other.invocation_, nullptr)),
        method_ (other.method_), uncaught_ (std::uncaught_exceptions ())
  {
  }

  /** @brief Drops (so answers Failed) a call this one still holds, then takes over @p other's. */
  BasicCall &operator= (BasicCall &&other) noexcept
  {
    if (this != &other)
      {
        drop ();
        object_ = std::move (other.object_);
        invocation_ = std::exchange (other.invocation_, nullptr);
        method_ = other.method_;
        uncaught_ = std::uncaught_exceptions ();
      }
    return *this;
  }

  /** @brief Answers Failed if the call is still unanswered. */
  ~BasicCall () { drop (); }

  /** @brief Whether the call still waits for its answer. */
  bool pending () const noexcept { return invocation_ != nullptr; }

  /** @brief Answers with @p reply. Only while pending(). */
  void reply (const R &reply)
  {
    g_return_if_fail (pending ());
    if constexpr (std::is_same_v<R, Formats>)
      {
        auto manifest = detail::borrow_strv (reply.manifest_versions);
        auto package = detail::borrow_strv (reply.package_format_versions);
        auto signing = detail::borrow_strv (reply.signing_method_versions);
        GDBusMethodInvocation *invocation = std::exchange (invocation_, nullptr);
        formats_method.complete (object_.get (), invocation, reply.value, manifest.data (), package.data (),
                                 signing.data (), reply.architecture.c_str ());
      }
    else
      string_method (method_).complete (object_.get (), std::exchange (invocation_, nullptr), reply.value,
                                        reply.stdout_text.c_str ());
    release_object ();
  }

  /** @brief Answers with @p value and @p stdout_text. Only while pending(). */
  void reply (int value, CString stdout_text) requires std::is_same_v<R, Reply>
  {
    g_return_if_fail (pending ());
    string_method (method_).complete (object_.get (), std::exchange (invocation_, nullptr), value,
                                      stdout_text.c_str ());
    release_object ();
  }

  /**
   * @brief Answers with the D-Bus error @p error_name (a valid D-Bus error name,
   * e.g. "com.trel.AddonManager.Error.NotFound") and @p message. Only while
   * pending().
   */
  void fail (CString error_name, CString message) noexcept
  {
    g_return_if_fail (pending ());
    g_dbus_method_invocation_return_dbus_error (std::exchange (invocation_, nullptr), error_name.c_str (),
                                                message.c_str ());
    release_object ();
  }

  /** @brief The invocation, borrowed, while pending(); nullptr once answered. */
  GDBusMethodInvocation *invocation () const noexcept { return invocation_; }

  /** @brief The caller's unique bus name, or nullptr (peer to peer, or answered). */
  const char *sender () const noexcept
  {
    return invocation_ ? g_dbus_method_invocation_get_sender (invocation_) : nullptr;
  }

private:
  void release_object () noexcept { object_.reset (); }

  void drop () noexcept
  {
    if (invocation_)
      {
        detail::Dispatch *dispatch = detail::Dispatch::current ();
        if (dispatch && dispatch->takes_back (invocation_, uncaught_))
          invocation_ = nullptr;
        else
          g_dbus_method_invocation_return_dbus_error (std::exchange (invocation_, nullptr), failed_error_name,
                                                      "The service dropped the call without an answer");
      }
    release_object ();
  }

  ObjectPtr<AddonManager> object_;
  GDBusMethodInvocation *invocation_;
  StringMethod method_ = StringMethod::install; // unused for formats
  int uncaught_;
};

/** @brief An incoming call of a string method; answered with a Reply. */
using Call = BasicCall<Reply>;

/** @brief An incoming formats call; answered with a Formats. */
using FormatsCall = BasicCall<Formats>;

// ---------------------------------------------------------------------------
// Handlers that are coroutines.

namespace detail {

template <typename T>
concept MemberCoAwait = requires (T &&t)
{
  std::forward<T> (t).operator co_await();
};

template <typename T>
concept FreeCoAwait = requires (T &&t)
{
  operator co_await(std::forward<T> (t));
};

template <typename T>
concept Awaiter = requires (T &t, std::coroutine_handle<> h)
{
  {
    t.await_ready ()
    } -> std::convertible_to<bool>;
  t.await_suspend (h);
  t.await_resume ();
};

// What a handler may return for the service to co_await: a task of the
// program's own coroutine type, or any other awaitable.
template <typename T>
concept Awaitable = MemberCoAwait<T> || FreeCoAwait<T> || Awaiter<T>;

template <typename T>
decltype (auto)
awaiter_of (T &&t)
{
  if constexpr (MemberCoAwait<T>)
    return std::forward<T> (t).operator co_await();
  else if constexpr (FreeCoAwait<T>)
    return operator co_await(std::forward<T> (t));
  else
    return std::forward<T> (t);
}

// What co_await of an Awaitable T gives.
template <typename T>
using await_result_t = decltype (awaiter_of (std::declval<T> ()).await_resume ());

// A coroutine that starts at once and frees itself when done; the
// service's own, to see a handler's coroutine through.
struct Detached
{
  struct promise_type
  {
    Detached get_return_object () noexcept { return {}; }
    std::suspend_never initial_suspend () noexcept { return {}; }
    std::suspend_never final_suspend () noexcept { return {}; }
    void return_void () noexcept {}
    // The body catches what it can; nothing else reaches here.
    void unhandled_exception () noexcept { std::abort (); }
  };
};

// Answers @call with what a coroutine handler gave: a Reply (or Formats),
// or an Expected of one, whose Error goes back under its D-Bus name, or
// Failed when it has none.
template <typename R, typename Outcome>
void
answer_with (BasicCall<R> &call, Outcome &&outcome)
{
  if (!call.pending ())
    return;
  if constexpr (std::is_convertible_v<Outcome, const R &>)
    call.reply (outcome);
  else if (outcome)
    call.reply (*outcome);
  else
    call.fail (outcome.error ().dbus_name ().empty () ? failed_error_name
                                                      : outcome.error ().dbus_name ().c_str (),
               outcome.error ().message ());
}

// An exception that ended a coroutine handler: the call's Failed answer,
// whether the call is still here or was handed back to the dispatch while
// the exception unwound the handler's frame.
template <typename R>
void
fail_with (BasicCall<R> &call, const char *what) noexcept
{
  if (call.pending ())
    call.fail (failed_error_name, what);
  else if (Dispatch *dispatch = Dispatch::current ())
    dispatch->fail (what);
}

// Sees the coroutine handler @fn through for @call. The handler's
// arguments live in this frame, and @fn is kept, until it is done: a
// handler may take `const std::string &` and still read it after it
// suspended, and its lambda's captures stay while it runs.
template <typename R, typename Fn, typename... Args>
Detached
run_coroutine_handler (std::shared_ptr<Fn> fn, BasicCall<R> call, Args... args)
{
#if defined(__cpp_exceptions)
  try
    {
#endif
      if constexpr (std::is_invocable_v<Fn &, BasicCall<R> &&, const Args &...>)
        co_await (*fn) (std::move (call), args...);
      else
        answer_with (call, co_await (*fn) (args...));
#if defined(__cpp_exceptions)
    }
  catch (const std::exception &e)
    {
      fail_with (call, e.what ());
    }
  catch (...)
    {
      fail_with (call, "The handler threw an exception");
    }
#endif
}

// Turns @handler, of one of the forms Service's class comment lists, into
// what a call of R is dispatched to: `void (BasicCall<R> &&, const
// Args &...)`, where Args is the method's argument (std::string) for the
// string methods and nothing for formats.
template <typename R, typename... Args, typename F>
std::function<void (BasicCall<R> &&, const Args &...)>
make_handler (F &&handler)
{
  using Fn = std::decay_t<F>;
  using C = BasicCall<R>;
  auto fn = std::make_shared<Fn> (std::forward<F> (handler));
  if constexpr (std::is_invocable_v<Fn &, C &&, const Args &...>)
    {
      if constexpr (Awaitable<std::invoke_result_t<Fn &, C &&, const Args &...>>)
        return [fn] (C &&call, const Args &...args) {
          run_coroutine_handler<R> (fn, std::move (call), args...);
        };
      else
        return [fn] (C &&call, const Args &...args) { (*fn) (std::move (call), args...); };
    }
  else if constexpr (std::is_invocable_v<
                         Fn &, const Args &...> && Awaitable<std::invoke_result_t<Fn &, const Args &...>>)
    {
      using Outcome = await_result_t<std::invoke_result_t<Fn &, const Args &...>>;
      static_assert (
          std::is_convertible_v<Outcome,
                                const R &> || std::is_same_v<std::remove_cvref_t<Outcome>, Expected<R>>,
          "a coroutine handler without a call gives the answer (Reply, Formats) or an Expected of it");
      return
          [fn] (C &&call, const Args &...args) { run_coroutine_handler<R> (fn, std::move (call), args...); };
    }
  else
    {
      static_assert (std::is_invocable_r_v<R, Fn &, const Args &...>,
                     "a handler is Reply (const std::string &) or void (Call, const std::string &); for "
                     "formats Formats () or void (FormatsCall)");
      return [fn] (C &&call, const Args &...args) { call.reply ((*fn) (args...)); };
    }
}

} // namespace detail

// ---------------------------------------------------------------------------
// The service.

/**
 * @brief Serves com.trel.AddonManager: a skeleton whose calls go to one
 * handler per method.
 *
 * A handler of a string method is a callable of one of these forms:
 *
 *   - `Reply (const std::string &argument)`: answers at once with what it
 *     returns;
 *   - `void (Call call, const std::string &argument)`: takes the call and
 *     answers it, at once or later (keep the Call; see BasicCall);
 *   - a coroutine, `Task (const std::string &argument)`, whose co_await
 *     gives a Reply or an Expected<Reply>: the call is answered with it
 *     when the coroutine is done, an Error under its D-Bus name (Failed
 *     when it has none) with its message();
 *   - a coroutine `Task (Call call, const std::string &argument)`, which
 *     answers its Call itself before it ends (or the Call, dropped with
 *     the coroutine, answers Failed).
 *
 * `Task` is any coroutine type of the program's own (the library has
 * none) that can be co_awaited, or any other awaitable: a handler may
 * return a PendingCall of a Client and so answer with what another
 * service answered. The service keeps the handler, its argument and its
 * coroutine until the coroutine is done, so a coroutine handler may read
 * `argument` after it suspended.
 *
 * @code
 * service.on_install ([&backend] (const std::string &name) -> Task<addon_manager::Reply> {
 *   auto known = co_await backend.info_async (name);
 *   co_return addon_manager::Reply{ known ? 0 : 1, "installed " + name };
 * });
 * @endcode
 *
 * A formats handler takes the same forms with no argument, FormatsCall
 * for Call and Formats for Reply. A method with no handler is answered
 * with org.freedesktop.DBus.Error.UnknownMethod by the library. An
 * exception that escapes a handler (or its coroutine) while the call is
 * unanswered becomes an org.freedesktop.DBus.Error.Failed reply with the
 * exception's what() text.
 *
 * **Main contexts.** Handlers run in the main context that was the
 * thread-default one of the thread that called export_on() (GIO
 * dispatches an exported object's calls there), from that context's
 * loop; a coroutine handler goes on wherever what it awaits resumes it
 * (a PendingCall: the context that started that call). Set the handlers
 * before exporting, and destroy the service in that thread. Move-only;
 * moving keeps the handlers and the exports.
 */
class Service
{
public:
  /** @brief A service with a new skeleton, no handlers, exported nowhere. */
  Service () : state_ (std::make_unique<State> ())
  {
    State *state = state_.get ();
    state->skeleton = Skeleton::create ();
    for (const auto &m : string_methods)
      {
        Slot &slot = state->slots[static_cast<std::size_t> (m.key)];
        slot = Slot{ state, m.key };
        state->ids[static_cast<std::size_t> (m.key)] = g_signal_connect (
            state->skeleton.get (), m.signal_name, G_CALLBACK (&Service::on_string_call), &slot);
      }
    state->ids[string_methods.size ()] = g_signal_connect (state->skeleton.get (), "handle-formats",
                                                           G_CALLBACK (&Service::on_formats_call), state);
  }

  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;
  /** @brief Takes over @p other's skeleton, handlers and exports. */
  Service (Service &&) noexcept = default;
  /** @brief Unexports this service, then takes over @p other's. */
  Service &operator= (Service &&other) noexcept
  {
    if (this != &other)
      {
        close ();
        state_ = std::move (other.state_);
      }
    return *this;
  }

  /** @brief Unexports the skeleton and detaches the handlers. Calls still pending stay answerable. */
  ~Service () { close (); }

  /**
   * @brief Sets the handler of @p method; see the class comment for its
   * forms.
   *
   * @param method the method the handler answers
   * @param handler the callable that answers it
   * @return the service, for the next handler
   */
  template <typename F>
  Service &on (StringMethod method, F &&handler)
  {
    state_->handlers[static_cast<std::size_t> (method)] =
        detail::make_handler<Reply, std::string> (std::forward<F> (handler));
    return *this;
  }

  /** @brief Sets the install handler. */
  template <typename F>
  Service &on_install (F &&h)
  {
    return on (StringMethod::install, std::forward<F> (h));
  }
  /** @brief Sets the preinstall handler. */
  template <typename F>
  Service &on_preinstall (F &&h)
  {
    return on (StringMethod::preinstall, std::forward<F> (h));
  }
  /** @brief Sets the uninstall handler. */
  template <typename F>
  Service &on_uninstall (F &&h)
  {
    return on (StringMethod::uninstall, std::forward<F> (h));
  }
  /** @brief Sets the start handler. */
  template <typename F>
  Service &on_start (F &&h)
  {
    return on (StringMethod::start, std::forward<F> (h));
  }
  /** @brief Sets the stop handler. */
  template <typename F>
  Service &on_stop (F &&h)
  {
    return on (StringMethod::stop, std::forward<F> (h));
  }
  /** @brief Sets the list handler. */
  template <typename F>
  Service &on_list (F &&h)
  {
    return on (StringMethod::list, std::forward<F> (h));
  }
  /** @brief Sets the info handler. */
  template <typename F>
  Service &on_info (F &&h)
  {
    return on (StringMethod::info, std::forward<F> (h));
  }

  /**
   * @brief Sets the formats handler: `Formats ()`, `void (FormatsCall
   * call)`, or a coroutine of either kind (see the class comment).
   *
   * @param handler the callable that answers formats
   * @return the service, for the next handler
   */
  template <typename F>
  Service &on_formats (F &&handler)
  {
    state_->formats = detail::make_handler<Formats> (std::forward<F> (handler));
    return *this;
  }

  /**
   * @brief Exports the service at @p object_path on @p connection. Calls are then
   * dispatched in the thread-default main context of the calling thread.
   * The same service may be exported on several connections.
   */
  [[nodiscard]] Expected<void> export_on (GDBusConnection *connection, const char *object_path)
  {
    GError *error = nullptr;
    if (!g_dbus_interface_skeleton_export (state_->skeleton.interface_skeleton (), connection, object_path,
                                           &error))
      return Unexpected (Error::take (error, "g_dbus_interface_skeleton_export"));
    return {};
  }

  /** @brief Unexports the service from every connection; harmless when not exported. */
  void unexport () noexcept
  {
    GDBusInterfaceSkeleton *skeleton = state_ ? state_->skeleton.interface_skeleton () : nullptr;
    if (skeleton && g_dbus_interface_skeleton_get_connection (skeleton))
      g_dbus_interface_skeleton_unexport (skeleton);
  }

  /** @brief Unexports the service from @p connection; harmless when not exported there. */
  void unexport_from (GDBusConnection *connection) noexcept
  {
    GDBusInterfaceSkeleton *skeleton = state_ ? state_->skeleton.interface_skeleton () : nullptr;
    if (skeleton && g_dbus_interface_skeleton_has_connection (skeleton, connection))
      g_dbus_interface_skeleton_unexport_from_connection (skeleton, connection);
  }

  /** @brief The skeleton, borrowed. */
  AddonManager *get () const noexcept { return state_ ? state_->skeleton.get () : nullptr; }

  /** @brief The owner of the skeleton. */
  const Skeleton &skeleton () const noexcept { return state_->skeleton; }

private:
  using StringHandler = std::function<void (Call &&, const std::string &)>;
  struct State;

  struct Slot
  {
    State *state = nullptr;
    StringMethod key = StringMethod::install;
  };

  // On the heap, so that the signal connections' data stays put when the
  // Service moves.
  struct State
  {
    Skeleton skeleton;
    std::array<StringHandler, string_methods.size ()> handlers;
    std::function<void (FormatsCall &&)> formats;
    std::array<Slot, string_methods.size ()> slots;
    std::array<gulong, string_methods.size () + 1> ids{};
  };

  void close () noexcept
  {
    if (!state_)
      return;
    unexport ();
    for (gulong id : state_->ids)
      if (id)
        g_signal_handler_disconnect (state_->skeleton.get (), id);
    state_.reset ();
  }

  static gboolean on_string_call (AddonManager *object, GDBusMethodInvocation *invocation,
                                  const gchar *argument, gpointer data) noexcept
  {
    auto *slot = static_cast<Slot *> (data);
    const StringHandler &handler = slot->state->handlers[static_cast<std::size_t> (slot->key)];
    if (!handler)
      return FALSE; // the library answers UnknownMethod
    detail::run_handler (invocation, [&] {
      Call call (object, invocation, slot->key);
      handler (std::move (call), std::string (argument));
    });
    return TRUE;
  }

  static gboolean on_formats_call (AddonManager *object, GDBusMethodInvocation *invocation,
                                   gpointer data) noexcept
  {
    auto *state = static_cast<State *> (data);
    if (!state->formats)
      return FALSE;
    detail::run_handler (invocation, [&] {
      FormatsCall call (object, invocation);
      state->formats (std::move (call));
    });
    return TRUE;
  }

  std::unique_ptr<State> state_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
