/**
 * @file
 * @brief What an async call of the C++ API waits with.
 *
 * Part of addonmanager.hpp, which is the header to include: CallOptions
 * (a call's time-out and cancellation), CancelToken (a cancellation shared
 * between calls and threads), and PendingCall, the handle of one async
 * call, which a coroutine can co_await and whose drop cancels the call.
 */
// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/expected.hpp"
#include "addonmanager/base.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace addon_manager {

inline namespace v1 {

// ---------------------------------------------------------------------------
// Cancellation and time-outs.

/**
 * @brief A cancellation token: a shared GCancellable.
 *
 * Copies share one GCancellable, so a token given to several calls
 * cancels them all. cancel() may be called from any thread; a call
 * cancelled so ends with G_IO_ERROR_CANCELLED, and an async call still
 * reports that to its callable or its awaiting coroutine.
 *
 * @code
 * addon_manager::CancelToken token;
 * client.install_async ("foo", on_done, token);
 * token.cancel (); // on_done gets G_IO_ERROR_CANCELLED
 * @endcode
 */
class CancelToken
{
public:
  /** @brief A new token, not cancelled. */
  CancelToken () : cancellable_ (g_cancellable_new ()) {}

  /** @brief Shares the GCancellable of @p other. */
  CancelToken (const CancelToken &other) noexcept
      : cancellable_ (static_cast<GCancellable *> (g_object_ref (other.cancellable_.get ())))
  {
  }

  /** @brief Shares the GCancellable of @p other instead of its own one. */
  CancelToken &operator= (const CancelToken &other) noexcept
  {
    if (this != &other)
      cancellable_.reset (static_cast<GCancellable *> (g_object_ref (other.cancellable_.get ())));
    return *this;
  }

  /** @brief Drops its reference on the GCancellable. */
  ~CancelToken () = default;

  /**
   * @brief Takes a new reference on @p cancellable (not nullptr), which
   * stays the caller's too: a token for a GCancellable made elsewhere.
   */
  [[nodiscard]] static CancelToken ref (GCancellable *cancellable) noexcept
  {
    return CancelToken (static_cast<GCancellable *> (g_object_ref (cancellable)));
  }

  /** @brief Cancels every call made with this token and its copies; thread-safe. */
  void cancel () const noexcept { g_cancellable_cancel (cancellable_.get ()); }

  /** @brief Whether cancel() was called. */
  bool cancelled () const noexcept { return g_cancellable_is_cancelled (cancellable_.get ()); }

  /** @brief The GCancellable, borrowed. */
  GCancellable *get () const noexcept { return cancellable_.get (); }

private:
  explicit CancelToken (GCancellable *adopted) noexcept : cancellable_ (adopted) {}

  ObjectPtr<GCancellable> cancellable_;
};

/**
 * @brief A time-out of a call that waits for its reply as long as it takes.
 *
 * @code
 * client.install ("big", addon_manager::no_timeout);
 * @endcode
 */
inline constexpr std::chrono::milliseconds no_timeout = std::chrono::milliseconds::max ();

/**
 * @brief How one call is made: its time-out and its cancellation.
 *
 * Every call of Client takes one as its last argument. It converts from
 * a `std::chrono` duration, a CancelToken or a `GCancellable *`, or is
 * braced from a duration and one of the others:
 *
 * @code
 * using namespace std::chrono_literals;
 * client.install ("foo");               // the proxy's default time-out
 * client.install ("foo", 2s);           // at most 2 s
 * client.install ("foo", token);        // until the token is cancelled
 * client.install ("foo", { 500ms, token });
 * @endcode
 *
 * Without a time-out a call waits as long as the proxy's default
 * time-out (g_dbus_proxy_set_default_timeout(); GIO's 25 s unless set),
 * as the C functions of addonmanager.h do. A call that times out fails
 * with G_IO_ERROR_TIMED_OUT. Durations are rounded up to whole
 * milliseconds; no_timeout waits for ever.
 */
class CallOptions
{
public:
  /** @brief The proxy's default time-out, no cancellation. */
  CallOptions () noexcept = default;

  /** @brief At most @p timeout, no cancellation. */
  template <typename Rep, typename Period>
  CallOptions (std::chrono::duration<Rep, Period> timeout) noexcept : timeout_ (to_msec (timeout))
  {
  }

  /** @brief The proxy's default time-out, cancelled with @p token. */
  CallOptions (const CancelToken &token) noexcept : cancellable_ (token.get ()) {}

  /**
   * @brief The proxy's default time-out, cancelled with @p cancellable
   * (nullptr: none), which must outlive the call.
   */
  CallOptions (GCancellable *cancellable) noexcept : cancellable_ (cancellable) {}

  /** @brief At most @p timeout, cancelled with @p token. */
  template <typename Rep, typename Period>
  CallOptions (std::chrono::duration<Rep, Period> timeout, const CancelToken &token) noexcept
      : timeout_ (to_msec (timeout)), cancellable_ (token.get ())
  {
  }

  /** @brief At most @p timeout, cancelled with @p cancellable (nullptr: none). */
  template <typename Rep, typename Period>
  CallOptions (std::chrono::duration<Rep, Period> timeout, GCancellable *cancellable) noexcept
      : timeout_ (to_msec (timeout)), cancellable_ (cancellable)
  {
  }

  /**
   * @brief The time-out as GIO takes it: -1 for the proxy's default,
   * G_MAXINT for none, else milliseconds.
   */
  int timeout_msec () const noexcept { return timeout_; }

  /** @brief The GCancellable of the call, borrowed, or nullptr. */
  GCancellable *cancellable () const noexcept { return cancellable_; }

private:
  template <typename Rep, typename Period>
  static int to_msec (std::chrono::duration<Rep, Period> timeout) noexcept
  {
    using std::chrono::milliseconds;
    if constexpr (std::is_same_v<std::chrono::duration<Rep, Period>, milliseconds>)
      if (timeout == no_timeout)
        return G_MAXINT;
    if (timeout <= std::chrono::duration<Rep, Period>::zero ())
      return 0;
    // Compared in floating point first: a long duration's count of
    // milliseconds may not fit any integer type.
    if (std::chrono::duration<double, std::milli> (timeout).count () >= double (G_MAXINT - 1))
      return G_MAXINT - 1;
    return static_cast<int> (std::chrono::ceil<milliseconds> (timeout).count ());
  }

  int timeout_ = -1;
  GCancellable *cancellable_ = nullptr;
};

// ---------------------------------------------------------------------------
// The state of one async call, shared by GIO's callback and its handle.

namespace detail {

// Runs @fn; an exception that escapes it is reported and goes no further,
// since the caller is C. Without exceptions there is nothing to stop.
template <typename Fn>
void
shield ([[maybe_unused]] const char *what, Fn &&fn) noexcept
{
#if defined(__cpp_exceptions)
  try
    {
      std::forward<Fn> (fn) ();
    }
  catch (const std::exception &e)
    {
      g_log (log_domain, G_LOG_LEVEL_WARNING, "exception escaped %s: %s", what, e.what ());
    }
  catch (...)
    {
      g_log (log_domain, G_LOG_LEVEL_WARNING, "exception escaped %s", what);
    }
#else
  std::forward<Fn> (fn) ();
#endif
}

// A move-only `void (Expected<R>)`, type-erased.
template <typename R>
class Callback
{
public:
  virtual ~Callback () = default;
  virtual void run (Expected<R> &&outcome) = 0;
};

template <typename R, typename Fn>
class CallbackOf final : public Callback<R>
{
public:
  explicit CallbackOf (Fn fn) : fn_ (std::move (fn)) {}
  void run (Expected<R> &&outcome) override { fn_ (std::move (outcome)); }

private:
  Fn fn_;
};

template <typename R, typename F>
std::unique_ptr<Callback<R>>
make_callback (F &&fn)
{
  return std::make_unique<CallbackOf<R, std::decay_t<F>>> (std::forward<F> (fn));
}

// One async call. GIO's callback holds one reference until it ran; a
// PendingCall holds the other. Whoever comes second frees it. The outcome
// goes to a callable or to an awaiting coroutine, whichever is set, or
// waits here for one; an abandoned call (its handle dropped) gives it to
// nobody.
//
// The lock guards the hand-over between the thread whose main context
// runs GIO's callback and a thread that awaits or drops the handle.
template <typename R>
class CallState
{
public:
  using Finish = Expected<R> (*) (const void *how, GObject *source, GAsyncResult *result);

  CallState (Finish finish, const void *how, bool held)
      : finish_ (finish), how_ (how), refs_ (held ? 2 : 1), context_ (g_main_context_ref_thread_default ())
  {
  }

  CallState (const CallState &) = delete;
  CallState &operator= (const CallState &) = delete;

  ~CallState ()
  {
    if (token_ && chain_id_)
      g_cancellable_disconnect (token_.get (), chain_id_);
  }

  // The cancellable to give GIO: the caller's @token as it is when nothing
  // else may cancel the call, or one of the call's own, which @token (if
  // any) cancels too, when a handle may.
  GCancellable *cancellable (GCancellable *token, bool held)
  {
    if (!held)
      return token;
    own_.reset (g_cancellable_new ());
    if (token)
      {
        token_.reset (static_cast<GCancellable *> (g_object_ref (token)));
        chain_id_ = g_cancellable_connect (token, G_CALLBACK (+[] (GCancellable *, gpointer own) {
                                             g_cancellable_cancel (static_cast<GCancellable *> (own));
                                           }),
                                           own_.get (), nullptr);
      }
    return own_.get ();
  }

  // GIO's GAsyncReadyCallback: @data is the state.
  static void ready (GObject *source, GAsyncResult *result, gpointer data) noexcept
  {
    auto *self = static_cast<CallState *> (data);
    self->deliver (self->finish_ (self->how_, source, result));
    self->unref ();
  }

  // For a call that fails before it starts: @error arrives from an idle of
  // the thread-default main context, as GIO would have reported it.
  void refuse (Error error)
  {
    post ([this, e = std::move (error)] () mutable { deliver (Unexpected (std::move (e))); });
  }

  void set_callback (std::unique_ptr<Callback<R>> callback)
  {
    std::unique_lock guard (lock_);
    if (outcome_)
      {
        // The outcome came before the callable: it gets it from the main
        // context, as it would have.
        callback_ = std::move (callback);
        guard.unlock ();
        refs_++;
        post ([this] {
          std::unique_lock guard (lock_);
          if (!callback_ || !outcome_)
            return;
          std::unique_ptr<Callback<R>> callback = std::move (callback_);
          Expected<R> outcome = std::move (*outcome_);
          outcome_.reset ();
          guard.unlock ();
          shield ("a completion callback", [&] { callback->run (std::move (outcome)); });
        });
        return;
      }
    callback_ = std::move (callback);
  }

  bool has_outcome ()
  {
    std::lock_guard guard (lock_);
    return outcome_.has_value ();
  }

  // Whether @waiter must wait: false when the outcome is here already.
  bool suspend (std::coroutine_handle<> waiter)
  {
    std::lock_guard guard (lock_);
    if (outcome_)
      return false;
    waiter_ = waiter;
    return true;
  }

  Expected<R> take_outcome ()
  {
    std::lock_guard guard (lock_);
    Expected<R> outcome = std::move (*outcome_);
    outcome_.reset ();
    return outcome;
  }

  // The handle went: nobody hears of the call any more. Cancels it when
  // still running; the callable goes at once, with what it holds.
  void abandon () noexcept
  {
    std::unique_lock guard (lock_);
    abandoned_ = true;
    waiter_ = nullptr;
    std::unique_ptr<Callback<R>> callback = std::move (callback_);
    const bool running = !delivered_;
    guard.unlock ();
    callback.reset ();
    if (running && own_)
      g_cancellable_cancel (own_.get ());
    unref ();
  }

  void unref () noexcept
  {
    if (--refs_ == 0)
      delete this;
  }

private:
  void deliver (Expected<R> &&outcome) noexcept
  {
    std::unique_lock guard (lock_);
    delivered_ = true;
    if (abandoned_)
      return;
    if (callback_)
      {
        std::unique_ptr<Callback<R>> callback = std::move (callback_);
        guard.unlock ();
        shield ("a completion callback", [&] { callback->run (std::move (outcome)); });
        return;
      }
    outcome_.emplace (std::move (outcome));
    std::coroutine_handle<> waiter = std::exchange (waiter_, nullptr);
    guard.unlock ();
    if (waiter)
      shield ("a coroutine resumed by a call", [&] { waiter.resume (); });
  }

  // Runs @fn from an idle of the main context the call started in; the
  // state lives until the idle went, whether it ran or not.
  template <typename Fn>
  void post (Fn fn)
  {
    struct Idle
    {
      CallState *state;
      Fn fn;
    };
    Owned<GSource, g_source_unref> source (g_idle_source_new ());
    g_source_set_priority (source.get (), G_PRIORITY_DEFAULT);
    g_source_set_callback (
        source.get (),
        [] (gpointer data) -> gboolean {
          static_cast<Idle *> (data)->fn ();
          return G_SOURCE_REMOVE;
        },
        new Idle{ this, std::move (fn) },
        [] (gpointer data) {
          auto *idle = static_cast<Idle *> (data);
          CallState *state = idle->state;
          delete idle;
          state->unref ();
        });
    g_source_attach (source.get (), context_.get ());
  }

  Finish finish_;
  const void *how_;
  std::atomic<int> refs_;
  Owned<GMainContext, g_main_context_unref> context_;
  ObjectPtr<GCancellable> own_;
  ObjectPtr<GCancellable> token_;
  gulong chain_id_ = 0;

  std::mutex lock_;
  std::optional<Expected<R>> outcome_;
  std::unique_ptr<Callback<R>> callback_;
  std::coroutine_handle<> waiter_;
  bool delivered_ = false;
  bool abandoned_ = false;
};

} // namespace detail

// ---------------------------------------------------------------------------
// The handle.

class Client;

/**
 * @brief The handle of one async call that gives an Expected<R>.
 *
 * Client's async methods return one when they get no callable. It is
 * the call's only listener: co_await it in a coroutine, or give it a
 * callable with then(). Dropping it (also by destroying the coroutine that
 * awaits it) cancels the call if it still runs, and whatever was to hear
 * of it never does: the callable is destroyed unrun, the coroutine is not
 * resumed.
 *
 * A coroutine that awaits the handle resumes, and a callable runs, in the
 * main context that was the thread-default one of the thread that started
 * the call (g_main_context_get_thread_default()), from that context's
 * loop; when the outcome came before the co_await, the coroutine goes on
 * at once, without suspending.
 *
 * @code
 * Task
 * install_twice (const addon_manager::Client &client)
 * {
 *   auto first = co_await client.install_async ("foo");
 *   if (!first)
 *     co_return;
 *   auto second = co_await client.install_async ("bar", 5s);
 * }
 * @endcode
 *
 * Move-only. Await, give a callable to, and drop a handle in the thread
 * of the call's main context; then the promises above hold. Awaiting it
 * twice is an error.
 *
 * With g++ 12, do not co_await in both arms of a conditional expression
 * (`c ? co_await a : co_await b`): when the coroutine suspends there,
 * that compiler destroys a result that owns memory before the expression
 * gives it, whatever the awaitable. Choose the handle first and await it
 * once:
 *
 * @code
 * auto pending = c ? client.install_async ("foo") : client.preinstall_async ("foo");
 * auto reply = co_await std::move (pending);
 * @endcode
 */
template <typename R>
class [[nodiscard]] PendingCall
{
public:
  /** @brief The type of the call's answer. */
  using reply_type = R;

  /** @brief A handle of no call. */
  PendingCall () noexcept = default;

  PendingCall (const PendingCall &) = delete;
  PendingCall &operator= (const PendingCall &) = delete;

  /** @brief Takes over @p other's call; @p other is left empty. */
  PendingCall (PendingCall &&other) noexcept : state_ (std::exchange (other.state_, nullptr)) {}

  /** @brief Drops (so cancels) the call held, then takes over @p other's. */
  PendingCall &operator= (PendingCall &&other) noexcept
  {
    if (this != &other)
      {
        reset ();
        state_ = std::exchange (other.state_, nullptr);
      }
    return *this;
  }

  /** @brief Cancels the call if it still runs; nothing hears of it any more. */
  ~PendingCall () { reset (); }

  /** @brief Whether the handle holds a call. */
  explicit operator bool () const noexcept { return state_ != nullptr; }

  /** @brief Whether the call's outcome is here and not yet taken. */
  bool ready () const noexcept { return state_ && state_->has_outcome (); }

  /** @brief Drops the call now: as the destructor does. */
  void reset () noexcept
  {
    if (state_)
      std::exchange (state_, nullptr)->abandon ();
  }

  /**
   * @brief Gives the outcome to @p done, a callable `void (Expected<R>)`,
   * and hands the handle on: keep what it returns, or the call is
   * cancelled.
   *
   * @p done runs once, from the loop of the call's main context, unless
   * the handle is dropped first.
   *
   * @code
   * addon_manager::PendingCall<addon_manager::Reply> pending =
   *     client.install_async ("foo").then ([] (addon_manager::Expected<addon_manager::Reply> r) { ... });
   * @endcode
   */
  template <typename F>
  PendingCall then (F &&done) &&
  {
    static_assert (std::is_invocable_v<std::decay_t<F> &, Expected<R>>,
                   "the callable must accept an Expected of the call's answer");
    if (state_)
      state_->set_callback (detail::make_callback<R> (std::forward<F> (done)));
    return std::move (*this);
  }

  /** @brief For co_await: whether the outcome is here, so the coroutine need not wait. */
  bool await_ready () const noexcept { return !state_ || state_->has_outcome (); }

  /** @brief For co_await: waits for the outcome, unless it came meanwhile. */
  bool await_suspend (std::coroutine_handle<> waiter) noexcept { return state_->suspend (waiter); }

  /**
   * @brief For co_await: the outcome. An empty handle gives
   * Error::unreported() of a call.
   */
  Expected<R> await_resume ()
  {
    if (!state_)
      return Unexpected (Error::unreported ("A call"));
    return state_->take_outcome ();
  }

private:
  friend class Client;

  // Takes over @state, whose second reference is the handle's.
  explicit PendingCall (detail::CallState<R> *state) noexcept : state_ (state) {}

  detail::CallState<R> *state_ = nullptr;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
