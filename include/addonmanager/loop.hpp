/**
 * @file
 * @brief A main loop for programs that have none.
 *
 * Part of addonmanager.hpp, which is the header to include: Runner runs a
 * GMainContext until a callable or a signal (SIGINT, SIGTERM) says stop.
 */
// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/base.hpp"
#include "addonmanager/pending.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <type_traits>
#include <utility>

namespace addon_manager {

inline namespace v1 {

/**
 * @brief Runs a main context until told to stop.
 *
 * For programs with no loop of their own: a service that serves until
 * SIGTERM, a client that runs until its coroutine is done. run() iterates
 * the context, dispatching what GIO and the program attached to it, and
 * returns when
 *
 *   - stop() was called (from a callable the loop runs, or from any
 *     thread),
 *   - the `until` callable given to run() returns true (it is asked
 *     before each wait and after each dispatch), or
 *   - SIGINT or SIGTERM arrived (unless the runner was told not to
 *     watch them); signal() says which. A program that has to finish
 *     what it does first gives on_signal() a callable, which runs instead
 *     and calls stop() when it is done.
 *
 * @code
 * addon_manager::Runner runner;
 * auto name = addon_manager::NameOwner::own (bus->get (), "com.trel.AddonManager",
 *                                            [] {}, [&] { runner.stop (1); });
 * return runner.run (); // 0 on SIGTERM or SIGINT, 1 when the name was lost
 * @endcode
 *
 * The signals are taken with g_unix_signal_source_new() for as long as the
 * runner lives, from its construction on: their default action (ending
 * the process) is then replaced by the runner's stop, and a signal that
 * comes while the program sets up, before run(), is not lost: it is
 * handled once run() iterates the context, which then ends at once. Make
 * the runner when the program may be stopped so. Everything the loop
 * runs, runs in the runner's context, in the thread that called run().
 */
class Runner
{
public:
  /** @brief What the runner watches besides stop() and run()'s callable. */
  enum class Signals
  {
    watch, ///< SIGINT and SIGTERM stop it
    ignore ///< they do what they did (the default: end the process)
  };

  /**
   * @brief A runner of @p context, or of the calling thread's
   * thread-default main context (g_main_context_ref_thread_default())
   * when nullptr.
   */
  explicit Runner (GMainContext *context = nullptr, Signals signals = Signals::watch)
      : context_ (context ? g_main_context_ref (context) : g_main_context_ref_thread_default ())
  {
    if (signals == Signals::ignore)
      return;
    const int numbers[2] = { SIGINT, SIGTERM };
    for (int i = 0; i < 2; i++)
      {
        watches_[i].reset (g_unix_signal_source_new (numbers[i]));
        g_source_set_callback (watches_[i].get (), &Runner::on_caught, new Caught{ this, numbers[i] },
                               [] (gpointer data) { delete static_cast<Caught *> (data); });
        g_source_attach (watches_[i].get (), context_.get ());
      }
  }

  Runner (const Runner &) = delete;
  Runner &operator= (const Runner &) = delete;

  /** @brief Removes what the runner attached to its context; the signals do what they did before. */
  ~Runner ()
  {
    if (timer_)
      g_source_destroy (timer_.get ());
    for (auto &watch : watches_)
      if (watch)
        g_source_destroy (watch.get ());
  }

  /**
   * @brief Makes run() return @p status once the callable that called
   * stop() is done; from another thread, at its next wake-up, which
   * stop() causes. A stop before run() makes it return at once.
   */
  void stop (int status = 0) noexcept
  {
    status_.store (status);
    stopped_.store (true);
    g_main_context_wakeup (context_.get ());
  }

  /**
   * @brief Makes run() return @p status once @p delay has passed,
   * counted from now; it ends the run() in progress or the next one. A
   * second call replaces the first.
   *
   * @code
   * runner.stop_after (std::chrono::seconds (30));
   * runner.run ();
   * @endcode
   */
  template <typename Rep, typename Period>
  void stop_after (std::chrono::duration<Rep, Period> delay, int status = 0)
  {
    if (timer_)
      g_source_destroy (timer_.get ());
    const auto msec = std::chrono::ceil<std::chrono::milliseconds> (delay).count ();
    timer_.reset (g_timeout_source_new (msec <= 0 ? 0u : msec >= G_MAXUINT ? G_MAXUINT : guint (msec)));
    timer_status_ = status;
    g_source_set_callback (
        timer_.get (),
        [] (gpointer data) -> gboolean {
          auto *self = static_cast<Runner *> (data);
          self->stop (self->timer_status_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach (timer_.get (), context_.get ());
  }

  /**
   * @brief Runs the context until stop(), until @p until returns true, or
   * until a watched signal arrives.
   *
   * @param until a callable `bool ()` asked before each wait
   * @return the status given to stop(); 0 when @p until or a signal
   *   ended it
   */
  template <typename Until>
  int run (Until &&until)
  {
    static_assert (std::is_invocable_r_v<bool, Until &>, "until is a callable bool ()");
    const bool acquired = g_main_context_acquire (context_.get ());
    while (!stopped_.load () && !until ())
      g_main_context_iteration (context_.get (), TRUE);
    if (acquired)
      g_main_context_release (context_.get ());
    signal_ = std::exchange (caught_, 0);
    stopped_.store (false);
    return status_.exchange (0);
  }

  /** @brief Runs the context until stop() or a watched signal; see the other form. */
  int run ()
  {
    return run ([] { return false; });
  }

  /**
   * @brief What a watched signal does from now on: instead of stopping
   * run(), @p fn, a callable `void (int signal)`, runs from the loop with
   * the signal's number, and run() goes on until stop() is called. A
   * signal that comes again runs @p fn again. An empty @p fn restores
   * the stop.
   *
   * @code
   * runner.on_signal ([&] (int) {
   *   stopping = true; // answers the calls in hand, takes no more
   *   if (calls_in_hand == 0)
   *     runner.stop ();
   * });
   * @endcode
   */
  void on_signal (std::function<void (int)> fn) { on_signal_ = std::move (fn); }

  /**
   * @brief The last watched signal that came during the last run() or
   * before it (the one that ended it, or the last one on_signal()'s
   * callable got); 0 when none did.
   */
  int signal () const noexcept { return signal_; }

  /** @brief The context run() runs, borrowed. */
  GMainContext *context () const noexcept { return context_.get (); }

private:
  struct Caught
  {
    Runner *runner;
    int signal;
  };

  static gboolean on_caught (gpointer data) noexcept
  {
    auto *caught = static_cast<Caught *> (data);
    Runner *runner = caught->runner;
    runner->caught_ = caught->signal;
    if (runner->on_signal_)
      detail::shield ("a runner's signal callable", [&] { runner->on_signal_ (caught->signal); });
    else
      runner->stop (0);
    return G_SOURCE_CONTINUE;
  }

  Owned<GMainContext, g_main_context_unref> context_;
  Owned<GSource, g_source_unref> watches_[2];
  std::function<void (int)> on_signal_;
  Owned<GSource, g_source_unref> timer_;
  int timer_status_ = 0;
  std::atomic<bool> stopped_ = false;
  std::atomic<int> status_ = 0;
  int caught_ = 0; // the last signal since run() began
  int signal_ = 0; // what signal() says
};

} // namespace v1

} // namespace addon_manager

#endif // C++20
