// A small coroutine type for the examples: Task<T> is a coroutine that
// starts when it is awaited (or start()ed) and gives a T. The library
// brings only the awaitables (addon_manager::PendingCall); which coroutine
// type a program awaits them in is the program's choice, and this is one.
//
//   example::Task<int> run (const addon_manager::Client &client)
//   {
//     auto reply = co_await client.install_async ("foo");
//     co_return reply ? 0 : 1;
//   }
//
// A Task awaited by another resumes its awaiter when it is done. A Task
// at the top, with no awaiter, is start()ed and polled with done() from a
// loop (addon_manager::Runner::run's callable). Destroying a Task destroys
// its coroutine, and with it the calls it awaits, which are cancelled.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace example {

template <typename T>
class Task;

namespace detail {

// What Task's promise has whatever T is: who awaits it, and an exception
// that ended it.
struct PromiseBase
{
  std::coroutine_handle<> awaiter;
  std::exception_ptr exception;

  std::suspend_always initial_suspend () noexcept { return {}; }

  // At the end the awaiter, if any, goes on in the same thread.
  auto final_suspend () noexcept
  {
    struct Resume
    {
      std::coroutine_handle<> awaiter;
      bool await_ready () const noexcept { return false; }
      std::coroutine_handle<> await_suspend (std::coroutine_handle<>) noexcept
      {
        return awaiter ? awaiter : std::noop_coroutine ();
      }
      void await_resume () const noexcept {}
    };
    return Resume{ awaiter };
  }

  void unhandled_exception () noexcept { exception = std::current_exception (); }
};

template <typename T>
struct Promise : PromiseBase
{
  std::optional<T> value;

  Task<T> get_return_object () noexcept;
  template <typename U>
  void return_value (U &&v)
  {
    value.emplace (std::forward<U> (v));
  }
  T take ()
  {
    if (exception)
      std::rethrow_exception (exception);
    return std::move (*value);
  }
};

template <>
struct Promise<void> : PromiseBase
{
  Task<void> get_return_object () noexcept;
  void return_void () noexcept {}
  void take ()
  {
    if (exception)
      std::rethrow_exception (exception);
  }
};

} // namespace detail

template <typename T = void>
class [[nodiscard]] Task
{
public:
  using promise_type = detail::Promise<T>;

  Task (Task &&other) noexcept : handle_ (std::exchange (other.handle_, nullptr)) {}
  Task &operator= (Task &&other) noexcept
  {
    if (this != &other)
      {
        if (handle_)
          handle_.destroy ();
        handle_ = std::exchange (other.handle_, nullptr);
      }
    return *this;
  }
  ~Task ()
  {
    if (handle_)
      handle_.destroy ();
  }

  // For a Task at the top: runs it up to its first wait.
  void start () { handle_.resume (); }
  bool done () const { return !handle_ || handle_.done (); }
  // What it gave, once done().
  T result () { return handle_.promise ().take (); }

  // For co_await: starts the task and resumes the awaiter when it is done.
  bool await_ready () const noexcept { return false; }
  std::coroutine_handle<> await_suspend (std::coroutine_handle<> awaiter) noexcept
  {
    handle_.promise ().awaiter = awaiter;
    return handle_;
  }
  T await_resume () { return handle_.promise ().take (); }

private:
  friend promise_type;
  explicit Task (std::coroutine_handle<promise_type> handle) noexcept : handle_ (handle) {}

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <typename T>
Task<T>
Promise<T>::get_return_object () noexcept
{
  return Task<T> (std::coroutine_handle<Promise<T>>::from_promise (*this));
}

inline Task<void>
Promise<void>::get_return_object () noexcept
{
  return Task<void> (std::coroutine_handle<Promise<void>>::from_promise (*this));
}

} // namespace detail

} // namespace example
